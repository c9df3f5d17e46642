// Interrupting a run as operators and their shells do: the first signal is
// answered at once, the batches in flight finish and get their rows, and the
// process then ends by that signal; a hang-up is never a second signal; a
// signal ignored on entry stays ignored; a second Ctrl-C ends at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using std::chrono::milliseconds;

constexpr char kInterruptedAfterOnePayload[] =
    "Interrupted: stopped after the batches in flight. Total records processed: 250.";

// Index of the first log message that starts with `prefix`, or -1.
long FindLine(const std::vector<std::string>& log, const std::string& prefix) {
  const auto it = std::find_if(log.begin(), log.end(),
                               [&](const std::string& line) { return line.starts_with(prefix); });
  return it == log.end() ? -1 : it - log.begin();
}

class InterruptTest : public ::testing::Test {
 protected:
  InterruptTest() : fake_(fake::FakeService::Options{kKey, kSecret}) {}

  // Every answer `delay` late, every pass acknowledged.
  AcknowledgingService AnswerAfter(milliseconds delay) {
    return AcknowledgingService(fake_,
                                [delay](int, const fake::Request&, Reply& r) { r.delay = delay; });
  }

  // Waits until the first payload's ten batch requests are with the service.
  void AwaitFirstPayload() {
    ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 10; }));
  }

  fake::FakeService fake_;
};

TEST_F(InterruptTest, FirstSignalFinishesTheBatchesInFlightThenEndsByIt) {
  struct Case {
    const char* name;
    int first;
    int then;  // sent a moment after the first, or 0
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", SIGINT, 0},
      {"SIGTERM", SIGTERM, 0},
      {"hang-up", SIGHUP, 0},
      // A closed terminal: the shell passes SIGHUP on, then the kernel sends
      // another when the shell exits.
      {"hang-up twice", SIGHUP, SIGHUP},
      // Ctrl-C, then the operator closes the window while the run stops.
      {"Ctrl-C, then a hang-up", SIGINT, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    AcknowledgingService service = AnswerAfter(milliseconds(500));
    fake_.ClearRecords();
    Child child(dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("INT", 2000))), fake_);
    AwaitFirstPayload();
    child.Signal(c.first);
    if (c.then != 0) {
      // Right behind it: on a busy machine both may be waiting together when
      // the program takes the first, and still count as one.
      std::this_thread::sleep_for(milliseconds(1));
      child.Signal(c.then);
    }
    const Outcome run = child.Wait();

    EXPECT_TRUE(run.killed) << run.err;
    EXPECT_EQ(run.status, 128 + c.first) << run.err;
    EXPECT_FALSE(run.coreDumped);
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kInterruptedAfterOnePayload) << run.err;
    // The signal was answered at once, before any of the batches ended.
    const long stopping = FindLine(log, "Stopping on ");
    const long firstCounts = FindLine(log, "Current batch records succeeded");
    ASSERT_GE(stopping, 0) << run.err;
    EXPECT_LT(stopping, firstCounts) << run.err;
    EXPECT_NE(log[static_cast<std::size_t>(stopping)].find("the 10 batches in flight"),
              std::string::npos)
        << log[static_cast<std::size_t>(stopping)];
    // Every pass the service changed has its row, and only those were sent.
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), 250u);
  }
}

TEST_F(InterruptTest, SecondSignalEndsAtOnce) {
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    WorkDir dir;
    AcknowledgingService service = AnswerAfter(milliseconds(2000));
    fake_.ClearRecords();
    Child child(dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("INT", 100))), fake_);
    ASSERT_TRUE(WaitFor([&] { return !fake_.requests().empty(); }));
    child.Signal(SIGINT);
    std::this_thread::sleep_for(milliseconds(100));
    child.Signal(second);
    const Outcome run = child.Wait();
    EXPECT_TRUE(run.killed);
    EXPECT_EQ(run.status, 128 + second);
    EXPECT_EQ(dir.Read("result.csv"), "");  // no batch had come back
  }
}

// nohup, or `tarnwell &` from a script: the signal the program was started
// to ignore changes nothing, and the run completes.
TEST_F(InterruptTest, SignalIgnoredOnEntryStaysIgnored) {
  struct Case {
    const char* name;
    Launch launch;
    int sig;
  };
  Launch nohup;
  nohup.through = {"/usr/bin/nohup"};
  Launch background;
  background.ignored = {SIGINT, SIGQUIT};
  const std::vector<Case> cases = {
      {"nohup, then a hang-up", nohup, SIGHUP},
      {"SIGINT ignored, as for a command run in the background", background, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    AcknowledgingService service = AnswerAfter(milliseconds(100));
    fake_.ClearRecords();
    Child child(dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("IGN", 1000))), fake_,
                c.launch);
    AwaitFirstPayload();
    child.Signal(c.sig);
    const Outcome run = child.Wait();
    EXPECT_FALSE(run.killed) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Invalidating finished. Total records processed: 1000.");
    EXPECT_EQ(FindLine(log, "Stopping on "), -1) << run.err;
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
    EXPECT_EQ(service.acknowledged().size(), 1000u);
  }
}

// An input that gives nothing yet: a pipe whose writer has not come, or an
// endless first line. The first Ctrl-C ends the run at once, and the last
// run's record stays as it was.
TEST_F(InterruptTest, FirstSignalBeforeTheInputGivesItsFirstReadEndsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"a pipe with no writer", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
      {"a link to /dev/zero",
       [](const std::string& path) {
         [[maybe_unused]] int rc = ::symlink("/dev/zero", path.c_str());
       }},
  };
  const std::string earlier =
      "Pass ID,Successful Invalidate,Invalidate Date,Error\n"
      "OLD00000000001,Yes,2026-12-14T10:00:00Z,\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.Write("result.csv", earlier);
    const std::string input = dir.path() + "/input.csv";
    c.make(input);
    fake_.ClearRecords();
    Child child(dir, Answers(kKey, kSecret, input), fake_);
    ASSERT_TRUE(
        WaitFor([&] { return child.OutputSoFar().find(kPathPrompt) != std::string::npos; }));
    std::this_thread::sleep_for(milliseconds(200));  // now waiting on the input
    child.Signal(SIGINT);
    const Outcome run = child.Wait();
    EXPECT_TRUE(run.killed) << run.err;
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "Interrupted: stopped after the batches in flight. Total records processed: 0.");
    EXPECT_EQ(dir.Read("result.csv"), earlier);
    EXPECT_TRUE(fake_.requests().empty());
  }
}

// A shell loop over files stops at Ctrl-C: the program dies of the signal
// rather than exiting, which is how a shell knows the operator meant it.
TEST_F(InterruptTest, CtrlCStopsTheShellLoopThatRunsTheProgram) {
  WorkDir dir;
  AcknowledgingService service = AnswerAfter(milliseconds(400));
  dir.Write("one.txt", Answers(kKey, kSecret, dir.Write("one.csv", InputWith("ONE", 500))));
  dir.Write("two.txt", Answers(kKey, kSecret, dir.Write("two.csv", InputWith("TWO", 500))));
  Launch shell;
  shell.through = {"/bin/bash", "-c",
                   R"(for f in one two; do "$0" < "$f.txt"; done; echo "the loop went on")"};
  shell.ownProcessGroup = true;  // as a terminal's foreground job
  Child loop(dir, "", fake_, shell);
  AwaitFirstPayload();
  loop.SignalGroup(SIGINT);  // Ctrl-C reaches the shell and the program
  const Outcome run = loop.Wait();

  EXPECT_TRUE(run.killed) << run.out << run.err;
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_EQ(run.out.find("the loop went on"), std::string::npos) << run.out;
  for (const fake::Request& r : fake_.requests()) {
    EXPECT_EQ(r.body.find("TWO"), std::string::npos) << "the loop started the second file";
  }
  EXPECT_EQ(LogMessages(run.err).back(), kInterruptedAfterOnePayload) << run.err;
  ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), service.acknowledged());
}

// The secret is in the process's memory: Ctrl-\ with cores allowed must not
// write it to disk.
TEST_F(InterruptTest, NoCoreFileAfterSigquit) {
  WorkDir dir;
  AcknowledgingService service = AnswerAfter(milliseconds(2000));
  Launch launch;
  launch.limits = {{RLIMIT_CORE, RLIM_INFINITY}};
  Child child(dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("CORE", 500))), fake_,
              launch);
  AwaitFirstPayload();
  child.Signal(SIGQUIT);
  const Outcome run = child.Wait();
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.status, 128 + SIGQUIT);
  EXPECT_FALSE(run.coreDumped);
  EXPECT_FALSE(dir.Exists("core"));
}

}  // namespace
}  // namespace tarnwell::e2e
