// A service that cannot be reached or stops answering: the run ends in
// bounded time, says why, and loses nothing; a service that is slow but
// alive, or fails now and then, is waited for as before.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback port on which nothing listens: connections to it are refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(UnreachableTest, TheRunEndsInBoundedTimeAndSaysWhy) {
  constexpr int kPasses = 600;  // three payloads
  struct Case {
    const char* name;
    std::function<void(int n, const fake::Request&, Reply&)> serve;
    bool nothingListens = false;
    bool finishes = false;  // or stops, unable to reach the service
    std::string lastLine;   // its start
    std::vector<std::string> env{};
  };
  // Limits as a test can wait for them: a dead connection is found within
  // about 3 s, and 2 s of silence ends a request.
  const std::vector<std::string> shortLimits = {"TARNWELL_TEST_DEAD_CONNECTION=1,1,2,2000",
                                                "TARNWELL_TEST_SILENCE_MS=2000"};
  const std::vector<Case> cases = {
      {"nothing listening", [](int, const fake::Request&, Reply&) {}, true, false,
       "Error processing CSV: the service could not be reached: Put https://127.0.0.1:"},
      {"a service that takes every request and never answers",
       [](int, const fake::Request&, Reply& reply) {
         reply.fault = Reply::Fault::kDropBeforeReply;
         reply.delay = milliseconds(6000);
       },
       false, false,
       "Error processing CSV: the service could not be reached: Put https://127.0.0.1:",
       shortLimits},
      // Alive, its answers longer in coming than a dead connection takes to
      // be found: keepalive is answered, so nothing is cut off.
      {"a slow service, alive",
       [](int n, const fake::Request&, Reply& reply) {
         if (n < 10) reply.delay = milliseconds(4500);
       },
       false,
       true,
       "Invalidating finished. Total records processed: 600.",
       {"TARNWELL_TEST_DEAD_CONNECTION=1,1,2,2000", "TARNWELL_TEST_SILENCE_MS=20000"}},
      // A batch dropped here and there falls back and the run goes on.
      {"a connection dropped now and then",
       [](int n, const fake::Request&, Reply& reply) {
         if (n % 7 == 3) reply.fault = Reply::Fault::kDropBeforeReply;
       },
       false, true, "Invalidating finished. Total records processed: 600."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService fake(fake::FakeService::Options{kKey, kSecret});
    AcknowledgingService service(fake, c.serve);
    WorkDir dir;
    Launch launch;
    launch.env = c.env;
    launch.timeLimit = seconds(60);  // the bound: killed past it, which fails below
    if (c.nothingListens)
      launch.baseUrl = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    const Outcome run = RunProgram(
        dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("UNR", kPasses))), fake, launch);
    ASSERT_FALSE(run.killed) << run.err;
    EXPECT_EQ(run.status, c.finishes ? 0 : 1) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with(c.lastLine)) << log.back();
    // Every acknowledged pass has its row; every other accepted pass remains.
    const std::multiset<std::string> acknowledged = service.acknowledged();
    ExpectRowsMatch(ReadRows(dir.path() + "/result.csv"), acknowledged);
    std::set<std::string> accounted(acknowledged.begin(), acknowledged.end());
    for (const auto& row : ReadRows(dir.path() + "/remaining.csv")) accounted.insert(row[0]);
    EXPECT_EQ(accounted.size(), static_cast<std::size_t>(kPasses));
    if (!c.finishes) {
      // One payload tried, no more: its batches and their first passes.
      EXPECT_LE(fake.requestsReceived(), 20);
    }
  }
}

}  // namespace
}  // namespace tarnwell::e2e
