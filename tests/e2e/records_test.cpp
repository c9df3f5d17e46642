// The records a run leaves: every accepted pass of the input is in a "Yes"
// row of result.csv or in remaining.csv, exactly once, whatever ended the run;
// remaining.csv as the next run's input finishes the work; an earlier
// result.csv is kept as a numbered backup; the files are safe in a directory
// other users can write to, and a result.csv that is a pipe is written to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acknowledged.h"
#include "csv_writer.h"
#include "program.h"
#include "reader_task.h"
#include "velrin/json_writer.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using std::chrono::milliseconds;

constexpr char kNotListed[] = "the service's answer did not list this pass";

// The ids of remaining.csv in file order, its header row checked.
std::vector<std::string> Remaining(const WorkDir& dir) {
  const std::string content = dir.Read("remaining.csv");
  EXPECT_TRUE(content.starts_with("Pass ID\n")) << content.substr(0, 100);
  std::vector<std::string> ids;
  for (const auto& row : ReadRows(dir.path() + "/remaining.csv")) {
    EXPECT_EQ(row.size(), 1u);
    ids.push_back(row.empty() ? "" : row[0]);
  }
  return ids;
}

// An input of `n` passes with a row that is no pass after every tenth.
std::string InputWithOtherRows(const char* prefix, int n) {
  std::string content = "Pass ID,Holder\n";
  for (int i = 0; i < n; ++i) {
    content += PassId(prefix, i) + ",someone\n";
    if (i % 10 == 9) content += "short-id,not a pass\n";
  }
  return content;
}

std::vector<std::string> AllIds(const char* prefix, int n) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ids.push_back(PassId(prefix, i));
  return ids;
}

// Every accepted pass exactly once: in a "Yes" row, or in remaining.csv, which
// keeps input order.
void ExpectAccountedFor(const WorkDir& dir, const std::vector<std::string>& accepted) {
  std::multiset<std::string> seen;
  for (const auto& row : ReadRows(dir.path() + "/result.csv")) {
    if (row.size() == 4 && row[1] == "Yes") seen.insert(row[0]);
  }
  const std::vector<std::string> remaining = Remaining(dir);
  for (const std::string& id : remaining) seen.insert(id);
  EXPECT_EQ(seen, std::multiset<std::string>(accepted.begin(), accepted.end()));
  // Ids are numbered in input order, so input order is sorted order.
  EXPECT_TRUE(std::is_sorted(remaining.begin(), remaining.end()));
}

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() : fake_(fake::FakeService::Options{kKey, kSecret}) {}

  Outcome Run(const WorkDir& dir, const std::string& input) {
    return RunProgram(dir, Answers(kKey, kSecret, input), fake_);
  }

  fake::FakeService fake_;
};

TEST_F(RecordsTest, RunOnRemainingFinishesTheWorkAndKeepsTheFirstRecord) {
  WorkDir dir;
  const std::string input = dir.Write("in.csv", InputWithOtherRows("REC", 300));
  // First run: the batches holding passes 40 and 170 fail, and so do those
  // two passes alone; the batch holding 260 is refused whole for that pass,
  // which the service does not know, and goes pass by pass.
  const std::set<std::string> failing = {PassId("REC", 40), PassId("REC", 170)};
  const std::string refused = PassId("REC", 260);
  {
    AcknowledgingService service(fake_, [&](int, const fake::Request& r, Reply& reply) {
      for (const std::string& id : failing) {
        if (r.body.find(id) != std::string::npos) reply = Reply::Json(400, "Bad Request", "{}");
      }
      if (r.body.find(refused) != std::string::npos) {
        reply = Reply::Json(404, "Not Found", R"({"error":"Record is not found"})");
      }
    });
    const Outcome first = Run(dir, input);
    EXPECT_EQ(first.status, 0) << first.err;
    ExpectAccountedFor(dir, AllIds("REC", 300));
    std::vector<std::string> expected(failing.begin(), failing.end());
    expected.push_back(refused);
    EXPECT_EQ(Remaining(dir), expected);
  }
  const std::string firstRecord = dir.Read("result.csv");

  // Second run, on remaining.csv itself, in the same directory.
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
  fake_.ClearRecords();
  const Outcome second = Run(dir, dir.path() + "/remaining.csv");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(LogMessages(second.err).front(),
            "The last record in result.csv is kept as result.csv.~1~.");
  EXPECT_EQ(dir.Read("result.csv.~1~"), firstRecord);
  EXPECT_EQ(service.acknowledged().size(), 3u);
  EXPECT_EQ(Remaining(dir), std::vector<std::string>{});
  EXPECT_EQ(dir.Read("remaining.csv"), "Pass ID\n");

  // A third run keeps the second record beside the first.
  const std::string secondRecord = dir.Read("result.csv");
  EXPECT_EQ(Run(dir, input).status, 0);
  EXPECT_EQ(dir.Read("result.csv.~1~"), firstRecord);
  EXPECT_EQ(dir.Read("result.csv.~2~"), secondRecord);
}

// A run that stops early leaves the passes it did not do, and those it never
// sent, in remaining.csv.
TEST_F(RecordsTest, StoppedRunListsTheRestOfTheInput) {
  struct Case {
    const char* name;
    int signal;        // sent once the first payload is out, or 0
    bool refuseFifth;  // the fifth batch's key is refused
    int passes;
    int status;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C mid-file", SIGINT, false, 2000, 128 + SIGINT},
      {"a refused batch", 0, true, 2000, 1},
      // The last payload, already taken while the first was in flight.
      {"a refused batch, then the last payload", 0, true, 260, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    const std::string refusedId = PassId("STP", 110);
    AcknowledgingService service(fake_, [&](int, const fake::Request& r, Reply& reply) {
      reply.delay = milliseconds(300);
      if (c.refuseFifth && r.body.find(refusedId) != std::string::npos) {
        reply = Reply::Json(401, "Unauthorized", R"({"error":"key revoked"})");
      }
    });
    fake_.ClearRecords();
    Child child(dir,
                Answers(kKey, kSecret, dir.Write("in.csv", InputWithOtherRows("STP", c.passes))),
                fake_);
    if (c.signal != 0) {
      ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 10; }));
      child.Signal(c.signal);
    }
    const Outcome run = child.Wait();
    EXPECT_EQ(run.status, c.status) << run.err;
    ExpectAccountedFor(dir, AllIds("STP", c.passes));
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(Remaining(dir).size(),
              static_cast<std::size_t>(c.passes) - service.acknowledged().size());
  }
}

TEST_F(RecordsTest, PassesTheAnswerDoesNotListGetARowAndRemain) {
  WorkDir dir;
  // The first batch's answer names only its first 20 passes.
  AcknowledgingService service(fake_, [](int, const fake::Request& r, Reply& reply) {
    if (r.body.find(PassId("LST", 0)) == std::string::npos) return;
    std::string body = "[";
    for (int i = 0; i < 20; ++i) body += (i ? ",\"" : "\"") + PassId("LST", i) + "\"";
    reply.body = body + "]";
  });
  const Outcome run = Run(dir, dir.Write("in.csv", InputWith("LST", 50)));
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> notListed;
  for (const auto& row : ReadRows(dir.path() + "/result.csv")) {
    ASSERT_EQ(row.size(), 4u);
    if (row[1] == "No") {
      EXPECT_EQ(row[3], kNotListed);
      notListed.insert(row[0]);
    }
  }
  std::vector<std::string> expected;
  for (int i = 20; i < 25; ++i) expected.push_back(PassId("LST", i));
  EXPECT_EQ(notListed, std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(Remaining(dir), expected);
  const std::vector<std::string> log = LogMessages(run.err);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Current batch records succeeded: 20. Current batch records failed: 5."),
            log.end())
      << run.err;
}

// remaining.csv is always the list of the last run that took the directory:
// an earlier list is kept as a backup, never left as if it were this run's,
// and the temporary lists of runs that died are cleared away.
TEST_F(RecordsTest, RemainingListIsAlwaysTheLastRunsOwn) {
  WorkDir dir;
  fake_.FailPass(PassId("OWN", 3), 422, "Unprocessable Entity", "cannot");
  const Outcome first = Run(dir, dir.Write("in.csv", InputWith("OWN", 30)));
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string firstList = dir.Read("remaining.csv");
  EXPECT_EQ(firstList, "Pass ID\n" + PassId("OWN", 3) + "\n");
  // Left by runs killed before they could write their lists.
  dir.Write(".remaining.csv.99999.tmp", "Pass ID\nOWN00000000000\n");
  dir.Write(".remaining.csv.12.3.tmp", "Pass ID\n");

  // A run with nothing to send says so in a list of its own.
  const std::string nothing = dir.Write("nothing.csv", "Pass ID\nnot-a-pass\n");
  const Outcome second = Run(dir, nothing);
  EXPECT_EQ(second.status, 1);
  const std::vector<std::string> log = LogMessages(second.err);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "The last list in remaining.csv is kept as remaining.csv.~1~."),
            log.end())
      << second.err;
  EXPECT_EQ(log.back(), "Error processing CSV: Batch size is 0");
  EXPECT_EQ(dir.Read("remaining.csv"), "Pass ID\n");
  EXPECT_EQ(dir.Read("remaining.csv.~1~"), firstList);
  EXPECT_EQ(dir.LeftoverLists(), std::vector<std::string>{});

  // A list of no pass is replaced, not kept.
  EXPECT_EQ(Run(dir, nothing).status, 1);
  EXPECT_EQ(dir.Read("remaining.csv"), "Pass ID\n");
  EXPECT_FALSE(dir.Exists("remaining.csv.~2~"));
}

// An input cut short while it is read ends the run as a failure, with the
// passes read and not done in remaining.csv, and nothing listed twice.
TEST_F(RecordsTest, InputCutShortWhileReadEndsTheRun) {
  constexpr int kPasses = 40000;
  WorkDir dir;
  const std::string input = dir.Write("in.csv", InputWith("CUT", kPasses));
  AcknowledgingService service(
      fake_, [](int, const fake::Request&, Reply& reply) { reply.delay = milliseconds(20); });
  fake_.ClearRecords();
  Child child(dir, Answers(kKey, kSecret, input), fake_);
  ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 10; }));
  ASSERT_EQ(::truncate(input.c_str(), 1000), 0);
  const Outcome run = child.Wait();
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> log = LogMessages(run.err);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with(
      "Error occured while reading from CSV: the input changed while it was read"))
      << log.back();
  const std::multiset<std::string> acknowledged = service.acknowledged();
  ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), acknowledged);
  // What was read, from the start of the input: done, or listed.
  const std::vector<std::string> remaining = Remaining(dir);
  std::set<std::string> known(remaining.begin(), remaining.end());
  known.insert(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(known.size(), remaining.size() + acknowledged.size());
  const std::vector<std::string> all = AllIds("CUT", kPasses);
  EXPECT_EQ(known, std::set<std::string>(all.begin(),
                                         all.begin() + static_cast<std::ptrdiff_t>(known.size())));
  EXPECT_LT(known.size(), static_cast<std::size_t>(kPasses));
}

// A run killed outright writes no remaining.csv; --remaining rebuilds it,
// offline, from the input and every record in the directory.
TEST_F(RecordsTest, RemainingIsRebuiltAfterARunKilledOutright) {
  WorkDir dir;
  const std::string all = dir.Write("all.csv", InputWithOtherRows("KIL", 3000));
  // An earlier run did the first 100 passes; then the run over all of them dies.
  EXPECT_EQ(Run(dir, dir.Write("first.csv", InputWith("KIL", 100))).status, 0);
  AcknowledgingService service(
      fake_, [](int, const fake::Request&, Reply& reply) { reply.delay = milliseconds(15); });
  {
    Child child(dir, Answers(kKey, kSecret, all), fake_);
    ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 25; }));
    child.Signal(SIGKILL);
    EXPECT_TRUE(child.Wait().killed);
  }
  ::unlink((dir.path() + "/remaining.csv").c_str());  // the first run's
  const Outcome rebuilt = RunShipped(dir, {"--remaining", all}, "");
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out.find(kKeyPrompt), std::string::npos);
  EXPECT_TRUE(rebuilt.out.starts_with("remaining.csv lists ")) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("300 input rows skipped"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(dir.LeftoverLists(), std::vector<std::string>{});

  // Exactly the passes without a "Yes" row in either record, in input order.
  std::set<std::string> yes;
  for (const char* record : {"/result.csv", "/result.csv.~1~"}) {
    for (const auto& row : ReadRows(dir.path() + record)) {
      if (row[1] == "Yes") yes.insert(row[0]);
    }
  }
  EXPECT_TRUE(yes.count(PassId("KIL", 0)));
  std::vector<std::string> expected;
  for (const std::string& id : AllIds("KIL", 3000)) {
    if (yes.count(id) == 0) expected.push_back(id);
  }
  EXPECT_EQ(Remaining(dir), expected);
  EXPECT_LT(expected.size(), 2900u);
  // Every pass the service acknowledged but the run did not record remains.
  for (const std::string& id : service.acknowledged()) {
    EXPECT_TRUE(yes.count(id) || std::binary_search(expected.begin(), expected.end(), id)) << id;
  }

  // Nothing to read: said, and nothing is written.
  const Outcome missing = RunShipped(dir, {"--remaining", dir.path() + "/none.csv"}, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "tarnwell: could not read " + dir.path() + "/none.csv: no such file or directory\n");
  EXPECT_EQ(Remaining(dir), expected);
}

// Ids a careless matcher gets wrong: bytes that are not UTF-8 (sent as U+FFFD,
// so the service lists them so), U+FFFD itself, characters the JSON writer
// escapes, and the bytes CSV must quote. Each kind is padded to 14 bytes.
std::string AwkwardId(int i) {
  static const std::vector<std::string> kKinds = {
      "\x80",         "\xFF",         "\xC3",  // stray, never UTF-8, truncated
      "\xED\xA0\x80", "\xC0\xAF",              // a surrogate, an overlong form
      "\xEF\xBF\xBD", "\xE2\x80\xA8",          // U+FFFD, U+2028
      "<>&",          "\x01\x1F",     "\",",   // escaped in JSON; quoted in CSV
      "a\nb",         "adv",                   // a line break; letters
  };
  const std::string& kind = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
  std::string digits = std::to_string(i);
  return kind + std::string(kPassIdBytes - kind.size() - digits.size(), '0') + digits;
}

TEST_F(RecordsTest, AnswersAreMatchedToPassesAsTheServiceReceivedThem) {
  constexpr int kPasses = 60;
  std::vector<std::string> ids;
  std::string input;
  AppendCsvRow(&input, {"Pass ID"});
  for (int i = 0; i < kPasses; ++i) {
    ids.push_back(AwkwardId(i));
    AppendCsvRow(&input, {ids.back()});
  }
  // How the service's answers are spoiled: batch answers as JSON arrays.
  using Spoil = std::function<void(const fake::Request&, Reply&)>;
  const auto batchAnswer = [](Reply& reply, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json listed = nlohmann::json::parse(reply.body);
    edit(listed);
    reply.body = listed.dump();
  };
  struct Case {
    const char* name;
    Spoil spoil;
  };
  const std::vector<Case> cases = {
      {"answered in full", [](const fake::Request&, Reply&) {}},
      {"every other pass listed",
       [&](const fake::Request& r, Reply& reply) {
         if (r.target != "/v3/passesBatch") return;
         batchAnswer(reply, [](nlohmann::json& listed) {
           nlohmann::json kept = nlohmann::json::array();
           for (std::size_t k = 0; k < listed.size(); k += 2) kept.push_back(listed[k]);
           listed = kept;
         });
       }},
      {"other ids listed",
       [&](const fake::Request& r, Reply& reply) {
         if (r.target != "/v3/passesBatch") return;
         batchAnswer(reply, [](nlohmann::json& listed) {
           // The last pass in capitals, the first twice, and one never sent.
           std::string last = listed.back().get<std::string>();
           for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           listed.back() = last;
           listed.push_back(listed.front());
           listed.push_back("NOTSENT0000001");
         });
       }},
      {"pass by pass, one answer naming another pass",
       [](const fake::Request& r, Reply& reply) {
         if (r.target == "/v3/passesBatch") {
           reply = Reply::Json(500, "Internal Server Error", "{}");
         } else if (r.target.ends_with("adv00000000011")) {
           reply.body = R"({"id":"someone-else"})";
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    AcknowledgingService service(
        fake_, [&](int, const fake::Request& r, Reply& reply) { c.spoil(r, reply); });
    fake_.ClearRecords();
    const Outcome run = Run(dir, dir.Write("in.csv", input));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::multiset<std::string> acknowledged = service.acknowledged();
    const Rows rows = ReadRows(dir.path() + "/result.csv");
    // The "Yes" rows are the answers' ids, as listed, twice when listed twice.
    std::multiset<std::string> yes;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 4u);
      if (row[1] == "Yes") yes.insert(row[0]);
    }
    EXPECT_EQ(yes, acknowledged);
    // No pass is both done and failed, and no pass sent has two "No" rows.
    std::map<std::string, int> rowsOfPass;
    for (const auto& row : rows) {
      if (row[1] == "No") {
        EXPECT_EQ(acknowledged.count(velrin::WireForm(row[0])), 0u) << row[0];
        ++rowsOfPass[velrin::WireForm(row[0])];
      }
    }
    for (const auto& [pass, n] : rowsOfPass) EXPECT_EQ(n, 1) << pass;
    // remaining.csv: exactly the passes the service did not acknowledge, as read.
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
      if (acknowledged.count(velrin::WireForm(id)) == 0) expected.push_back(id);
    }
    EXPECT_EQ(Remaining(dir), expected);
  }
}

// In a sticky directory every user can write to (as /tmp), a result.csv or
// remaining.csv planted by someone else is refused before anything is sent,
// and what it points at is left alone.
TEST_F(RecordsTest, PlantedFilesInASharedDirectoryAreRefused) {
  struct Case {
    const char* name;
    const char* file;
    bool link;  // a symbolic link to the victim, or the victim's own file
  };
  const std::vector<Case> cases = {
      {"result.csv as a link", "result.csv", true},
      {"remaining.csv as a link", "remaining.csv", true},
      {"result.csv of another user", "result.csv", false},
      {"remaining.csv of another user", "remaining.csv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir shared;
    WorkDir privateDir;
    ::chmod(shared.path().c_str(), 01777);
    const std::string victim = privateDir.Write("private.csv", "mine\n");
    const std::string planted = shared.path() + "/" + c.file;
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    } else {
      shared.Write(c.file, "planted\n");
      ::chmod(planted.c_str(), 0666);
      if (::chown(planted.c_str(), 4242, 4242) != 0) {
        std::printf("skipped \"%s\": cannot give a file to another user here\n", c.name);
        continue;
      }
    }
    fake_.ClearRecords();
    const Outcome run = Run(shared, privateDir.Write("in.csv", InputWith("SHR", 30)));
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with(std::string("could not create results.csv for writing "
                                                   "results: ") +
                                       c.file))
        << log.back();
    EXPECT_NE(log.back().find("other users can write to"), std::string::npos) << log.back();
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(privateDir.Read("private.csv"), "mine\n");
    if (!c.link) {
      EXPECT_EQ(shared.Read(c.file), "planted\n");
    }
  }
}

TEST_F(RecordsTest, ResultFileThatIsAPipe) {
  WorkDir dir;
  const std::string fifo = dir.path() + "/result.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string input = dir.Write("in.csv", InputWith("PIP", 60));

  // Nobody reads it: said at once, nothing sent.
  const Outcome alone = Run(dir, input);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(LogMessages(alone.err).back(),
            "could not create results.csv for writing results: result.csv is a pipe that "
            "nobody reads; start its reader first");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(dir.LeftoverLists(), std::vector<std::string>{});

  // A reader: it gets every row, and the run finishes.
  std::string got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  });
  // The reader opens first, so the program finds it there.
  std::this_thread::sleep_for(milliseconds(100));
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply&) {});
  const Outcome run = Run(dir, input);
  reader.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(got.starts_with(kHeader)) << got.substr(0, 200);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 61);
}

}  // namespace
}  // namespace tarnwell::e2e
