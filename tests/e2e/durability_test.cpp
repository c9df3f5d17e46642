// The record survives what an operator's machine and network can do to a
// run: a full disk, a file-size limit, a refused credential among answered
// batches, hang-ups, a broken or closed standard error, a rival run in the
// same directory, tight limits on memory and open files. Whatever happens,
// every pass the service acknowledged has exactly one row, in result.csv or
// on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;

std::string LastLine(const std::string& err) {
  const std::vector<std::string> log = LogMessages(err);
  return log.empty() ? "" : log.back();
}

// The rows of result.csv and the rows given on standard error together.
Rows AllRows(const WorkDir& dir, const Outcome& run) {
  Rows rows = ReadRows(dir.path() + "/result.csv");
  for (auto& row : RowsOnStandardError(run.err)) rows.push_back(std::move(row));
  return rows;
}

class DurabilityTest : public ::testing::Test {
 protected:
  DurabilityTest() : fake_(fake::FakeService::Options{kKey, kSecret}) {}

  std::string Input(const WorkDir& dir, int rows, const char* prefix = "DUR") {
    return Answers(kKey, kSecret, dir.Write("input.csv", InputWith(prefix, rows)));
  }

  fake::FakeService fake_;
  WorkDir dir_;
};

// A working directory on a small tmpfs of its own, when the test may mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const WorkDir& dir, const char* size) : path_(dir.path() + "/disk") {
    ::mkdir(path_.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount(path_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(DurabilityTest, WriteFailuresGiveEveryRowOnStandardError) {
  struct Case {
    const char* name;
    int passes;
    std::vector<std::pair<int, unsigned long>> limits;
    bool fullFromTheStart;  // result.csv is /dev/full
    bool smallDisk;         // the run's directory is a 64 KiB tmpfs
    const char* error;
  };
  const std::vector<Case> cases = {
      {"full from the start", 600, {}, true, false, "no space left on device"},
      {"file-size limit reached mid-run",
       2000,
       {{RLIMIT_FSIZE, 30000}},
       false,
       false,
       "file too large"},
      {"disk fills mid-run", 5000, {}, false, true, "no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    SmallDisk disk(dir, "64k");
    if (c.fullFromTheStart && ::access("/dev/full", W_OK) != 0) {
      std::printf("skipped \"%s\": no /dev/full (a device of Linux's)\n", c.name);
      continue;
    }
    if (c.smallDisk && !disk.mounted()) {
      std::printf("skipped \"%s\": cannot mount a tmpfs here\n", c.name);
      continue;
    }
    // The program runs in `run`; its input lies outside it.
    WorkDir run_dir;
    const WorkDir& run = c.smallDisk ? dir : run_dir;
    if (c.fullFromTheStart) ::symlink("/dev/full", (run.path() + "/result.csv").c_str());
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
    fake_.ClearRecords();

    Launch launch;
    launch.limits = c.limits;
    const std::string answers =
        Answers(kKey, kSecret, dir_.Write("in.csv", InputWith("DUR", c.passes)));
    // On the small disk, the program's standard streams are kept elsewhere.
    const Outcome outcome =
        c.smallDisk ? RunProgramIn(dir.path() + "/disk", answers, fake_, launch, run_dir.path())
                    : RunProgram(run, answers, fake_, launch);
    const std::string result = (c.smallDisk ? dir.path() + "/disk" : run.path()) + "/result.csv";

    EXPECT_EQ(outcome.status, 1) << outcome.err.substr(0, 2000);
    const std::string last = LastLine(outcome.err);
    const std::regex fatal("could not write result\\.csv: " + std::string(c.error) +
                           "; ([0-9]+) rows given on standard error instead");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, fatal)) << last;
    const Rows onStderr = RowsOnStandardError(outcome.err);
    EXPECT_EQ(std::to_string(onStderr.size()), m[1].str());
    EXPECT_GT(onStderr.size(), 0u);

    Rows rows = c.fullFromTheStart ? Rows{} : ReadRows(result);
    for (const auto& row : onStderr) rows.push_back(row);
    ExpectRowsMatch(rows, service.acknowledged());
    // The run took no payload after the failure: of 20 payloads, few were sent.
    EXPECT_LT(service.acknowledged().size(), static_cast<std::size_t>(c.passes));
  }
}

// The record deleted under the run, alone or with its directory: nobody will
// read those rows, so they go to standard error with the rest, no new batch
// is sent, and the run does not end as a success.
TEST_F(DurabilityTest, RecordRemovedUnderTheRunIsNoSuccess) {
  for (const bool wholeDirectory : {false, true}) {
    SCOPED_TRACE(wholeDirectory ? "directory removed" : "result.csv removed");
    WorkDir files;
    const std::string cwd = dir_.path() + (wholeDirectory ? "/gone" : "/kept");
    ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
      reply.delay = std::chrono::milliseconds(20);
    });
    fake_.ClearRecords();
    Child child(cwd, files.path(), Input(files, 3000), fake_);
    ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 25; }));
    if (wholeDirectory) {
      ASSERT_EQ(std::system(("rm -rf '" + cwd + "'").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink((cwd + "/result.csv").c_str()), 0);
    }
    const Outcome run = child.Wait();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(
        LastLine(run.err).starts_with("result.csv was removed while the run was writing "
                                      "it; "))
        << LastLine(run.err);
    ExpectRowsMatch(RowsOnStandardError(run.err), service.acknowledged());
    EXPECT_LT(fake_.requests().size(), 3000u / 25);
  }
}

TEST_F(DurabilityTest, RefusedCredentialKeepsTheRowsOfTheOtherBatches) {
  // The third batch is refused at once; the other nine are answered later,
  // on ten connections or on one.
  const std::string refusedId = PassId("DUR", 50);
  for (const fake::Protocols protocols :
       {fake::Protocols::kHttp11, fake::Protocols::kHttp2AndHttp11}) {
    SCOPED_TRACE(protocols == fake::Protocols::kHttp11 ? "HTTP/1.1" : "HTTP/2");
    fake::FakeService fake(
        fake::FakeService::Options{.apiKey = kKey, .apiSecret = kSecret, .protocols = protocols});
    WorkDir dir;
    AcknowledgingService service(
        fake, [refusedId](int, const fake::Request& request, Reply& reply) {
          if (request.body.find(refusedId) != std::string::npos) {
            reply = Reply::Json(401, "Unauthorized", R"({"error":"key revoked"})");
          } else {
            reply.delay = std::chrono::milliseconds(300);
          }
        });
    const Outcome run = RunProgram(dir, Input(dir, 500), fake);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(LastLine(run.err), "Error processing CSV: 401 Unauthorized: key revoked");
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), 225u);
    EXPECT_EQ(fake.requests().size(), 10u) << "a payload after the refusal was sent";
  }
}

TEST_F(DurabilityTest, OnlyAStatusOf401IsARefusedCredential) {
  // Messages that hold the digits 401 without the service refusing anything.
  struct Case {
    const char* name;
    Reply reply;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing record quoting an id with 401",
       Reply::Json(404, "Not Found", R"({"error":"Record is not found: DUR00000004010"})"),
       "batch update failed 3 out of 3 passes. Check log for details"},
      {"reply that does not decode at column 401",
       Reply::Json(200, "OK", std::string("[").append(399, ' ').append("x]")), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    fake_.SetHandler([reply = c.reply](const fake::Request&) { return reply; });
    const Outcome run = RunProgram(dir, Input(dir, 3), fake_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LastLine(run.err), "Invalidating finished. Total records processed: 3.");
    if (c.logged != nullptr) {
      const std::vector<std::string> log = LogMessages(run.err);
      EXPECT_NE(std::find(log.begin(), log.end(), c.logged), log.end()) << run.err;
    }
  }
}

TEST_F(DurabilityTest, HangUpAndBrokenStandardErrorKeepEveryRow) {
  struct Case {
    const char* name;
    Launch::StdErr stderrTo;
    int hangUp;  // a signal sent while the first payload is in flight, or 0
    int status;
  };
  const std::vector<Case> cases = {
      {"terminal hangs up", Launch::StdErr::kFile, SIGHUP, 128 + SIGHUP},
      {"standard error is a pipe nobody reads", Launch::StdErr::kBrokenPipe, 0, 0},
      {"standard error is closed", Launch::StdErr::kClosed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
      reply.delay = std::chrono::milliseconds(200);
    });
    fake_.ClearRecords();
    Launch launch;
    launch.stderrTo = c.stderrTo;
    Child child(dir, Input(dir, 1000), fake_, launch);
    if (c.hangUp != 0) {
      ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 10; }));
      child.Signal(c.hangUp);
    }
    const Outcome run = child.Wait();
    // After a hang-up, the process ends by it once every row is written.
    EXPECT_EQ(run.killed, c.hangUp != 0);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.hangUp != 0) {
      EXPECT_EQ(LastLine(run.err),
                "Interrupted: stopped after the batches in flight. Total records processed: 250.");
    }
    // With standard error closed, no log line found its way into the file:
    // it reads back as rows and nothing else.
    const std::string content = dir.Read("result.csv");
    EXPECT_EQ(content.find(" Item received"), std::string::npos);
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), c.hangUp != 0 ? 250u : 1000u);
  }
}

TEST_F(DurabilityTest, SecondRunInTheSameDirectoryStopsBeforeItSendsAnything) {
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
    reply.delay = std::chrono::milliseconds(100);
  });
  const std::string first = Answers(kKey, kSecret, dir_.Write("first.csv", InputWith("ONE", 1000)));
  const std::string second =
      Answers(kKey, kSecret, dir_.Write("second.csv", InputWith("TWO", 1000)));
  Child running(dir_, first, fake_);
  ASSERT_TRUE(WaitFor([&] { return !fake_.requests().empty(); }));
  // Its own working directory files (.stdin and so on) must not clash.
  WorkDir elsewhere;
  const Outcome rival = RunProgramIn(dir_.path(), second, fake_, Launch{}, elsewhere.path());
  const Outcome done = running.Wait();

  EXPECT_EQ(rival.status, 1);
  EXPECT_EQ(LastLine(rival.err),
            "could not create results.csv for writing results: another run "
            "is using " +
                dir_.path() +
                "/result.csv; wait for it to end, "
                "or run from another directory");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(dir_.LeftoverLists(), std::vector<std::string>{});
  for (const fake::Request& r : fake_.requests()) {
    EXPECT_EQ(r.body.find("TWO"), std::string::npos) << "the second run sent a pass";
  }
  ExpectRowsMatch(ReadRows(dir_.path() + "/result.csv"), service.acknowledged());
  EXPECT_EQ(service.acknowledged().size(), 1000u);
}

TEST_F(DurabilityTest, TightLimitsNeverCrashNorLoseARow) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
  struct Case {
    const char* name;
    int passes;
    std::vector<std::pair<int, unsigned long>> limits;
    bool completes;  // or may stop with a fatal line, but never crash
  };
  const std::vector<Case> cases = {
      {"256 MiB of address space", 10000, {{RLIMIT_AS, 256ul << 20}}, true},
      {"16 open files", 2000, {{RLIMIT_NOFILE, 16}}, true},
      // Around the least the program can start in: threads, TLS contexts or
      // allocations fail here and there, and each failure must be handled.
      {"52 MiB of address space", 500, {{RLIMIT_AS, 52ul << 20}}, false},
      {"46 MiB of address space", 500, {{RLIMIT_AS, 46ul << 20}}, false},
      {"42 MiB of address space", 500, {{RLIMIT_AS, 42ul << 20}}, false},
      {"38 MiB of address space", 500, {{RLIMIT_AS, 38ul << 20}}, false},
      {"34 MiB of address space", 500, {{RLIMIT_AS, 34ul << 20}}, false},
      {"32 MiB of address space", 500, {{RLIMIT_AS, 32ul << 20}}, false},
      {"30 MiB of address space", 500, {{RLIMIT_AS, 30ul << 20}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    const std::string previous =
        std::string(kHeader) + "OLD00000000001,Yes,2026-12-14T10:00:00Z,\n";
    dir.Write("result.csv", previous);
    AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
    fake_.ClearRecords();
    Launch launch;
    launch.limits = c.limits;
    const Outcome run = RunProgram(dir, Input(dir, c.passes), fake_, launch);
    EXPECT_FALSE(run.killed) << run.err;
    if (c.completes) {
      EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
      EXPECT_EQ(service.acknowledged().size(), static_cast<std::size_t>(c.passes));
    } else {
      // 127: the loader itself could not map the libraries.
      EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 127) << run.err;
    }
    // Stopped before any work, the last record is as it was; else every
    // pass has its row. Starved of memory, the program can lose an answer
    // the service has given; the pass then has a "No" row.
    if (dir.Read("result.csv") != previous) {
      ExpectRowsMatch(AllRows(dir, run), service.acknowledged(),
                      c.completes ? Answers::kAllReceived : Answers::kMayBeLost);
    }
    // Memory that runs out here is never blamed on the input, nor taken for
    // an answer of the service: a pass said to be unlisted was sent.
    EXPECT_EQ(run.err.find("Error occured while reading from CSV: out of memory"),
              std::string::npos);
    std::string sent;
    for (const fake::Request& r : fake_.requests()) sent += r.body + r.target;
    for (const auto& row : AllRows(dir, run)) {
      if (row.size() == 4 && row[3] == "the service's answer did not list this pass") {
        EXPECT_NE(sent.find(row[0]), std::string::npos) << row[0] << " was never sent";
      }
    }
    // Whenever the list of what remains is written, each pass is done or in it.
    if (dir.Exists("remaining.csv")) {
      std::set<std::string> accounted;
      for (const auto& row : ReadRows(dir.path() + "/result.csv")) {
        if (row.size() == 4 && row[1] == "Yes") accounted.insert(row[0]);
      }
      for (const auto& row : ReadRows(dir.path() + "/remaining.csv")) accounted.insert(row[0]);
      EXPECT_EQ(accounted.size(), static_cast<std::size_t>(c.passes));
    }
  }
}

}  // namespace
}  // namespace tarnwell::e2e
