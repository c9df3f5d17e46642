// Interrupting a run: the batches in flight finish and get their rows; a
// second signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;

// Ids of the passes in the batch requests the fake got.
std::set<std::string> SentIds(const fake::FakeService& fake) {
  std::set<std::string> ids;
  static const std::regex kId(R"re("id":"([^"]+)")re");
  for (const fake::Request& r : fake.requests()) {
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), kId), end; it != end; ++it) {
      ids.insert((*it)[1]);
    }
  }
  return ids;
}

std::set<std::string> ResultIds(const std::string& content) {
  std::set<std::string> ids;
  std::size_t pos = content.find('\n') + 1;  // after the header
  while (pos < content.size()) {
    const std::size_t end = content.find('\n', pos);
    ids.insert(content.substr(pos, content.find(',', pos) - pos));
    pos = end + 1;
  }
  return ids;
}

TEST(InterruptTest, BatchesInFlightFinishAndAreWritten) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.sig);
    fake::FakeService fake;
    AnswerSlowly(fake, std::chrono::milliseconds(400));
    WorkDir dir;
    const std::string path = dir.Write("input.csv", InputWith("INT", 2000));
    Child child(dir, Answers("test-key", "test-secret", path), fake);
    // Interrupt while the first payload's ten batches are with the service.
    while (fake.requests().size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child.Signal(c.sig);
    const Outcome run = child.Wait();

    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "Interrupted: stopped after the batches in flight. Total records processed: 250.")
        << run.err;
    // Every pass sent has its row: nothing the service may have changed is lost.
    const std::set<std::string> sent = SentIds(fake);
    EXPECT_EQ(sent.size(), 250u);
    EXPECT_EQ(ResultIds(dir.Read("result.csv")), sent);
  }
}

TEST(InterruptTest, SecondSignalEndsAtOnce) {
  fake::FakeService fake;
  AnswerSlowly(fake, std::chrono::milliseconds(2000));
  WorkDir dir;
  const std::string path = dir.Write("input.csv", InputWith("INT", 100));
  Child child(dir, Answers("test-key", "test-secret", path), fake);
  while (fake.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  child.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.Signal(SIGINT);
  const Outcome run = child.Wait();
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_EQ(dir.Read("result.csv"), "");  // no batch had come back
}

}  // namespace
}  // namespace tarnwell::e2e
