// A service that cannot be reached or stops answering: the run ends in
// bounded time, says why, and loses nothing; a service that is slow but
// alive, or fails now and then, is waited for as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "acknowledged.h"
#include "base/os.h"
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
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// A path of the test's own that can die without a word, as when a VPN or a
// NAT mapping goes away: two network namespaces joined by a veth pair. The
// service's side holds 127.0.0.1 on its end (loopback down, route_localnet
// on), which the client's side routes there; when the service's side loses
// that address, packets to it are dropped and nothing answers.
class DyingPath {
 public:
  // Root and ip(8) are needed to make namespaces.
  static bool Possible() {
#if defined(__linux__)
    return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0;
#else
    return false;
#endif
  }

  DyingPath()
      : tag_(std::to_string(::getpid() % 100000)),
        service_("tw" + tag_ + "s"),
        client_("tw" + tag_ + "c") {
    const std::string vs = "tw" + tag_ + "vs";
    const std::string vc = "tw" + tag_ + "vc";
    // Left by a test process of the same number that was killed.
    Run({"ip netns del", client_});
    Run({"ip netns del", service_});
    ok_ = Run({"ip netns add", service_}) && Run({"ip netns add", client_}) &&
          Run({"ip link add", vs, "netns", service_, "type veth peer name", vc, "netns", client_});
    for (const auto& [ns, dev, mine, theirs] :
         {std::tuple{service_, vs, "127.0.0.1/32", "127.0.0.2/32"},
          std::tuple{client_, vc, "127.0.0.2/32", "127.0.0.1/32"}}) {
      const std::string localnet = "net.ipv4.conf." + dev + ".route_localnet=1";
      const std::string filter = "net.ipv4.conf." + dev + ".rp_filter=0";
      ok_ = ok_ &&
            Run({"ip netns exec", ns, "sysctl -qw net.ipv4.conf.all.route_localnet=1",
                 "net.ipv4.conf.all.rp_filter=0", localnet, filter}) &&
            Run({"ip -n", ns, "link set", dev, "up"}) &&
            Run({"ip -n", ns, "addr add", mine, "dev", dev}) &&
            Run({"ip -n", ns, "route add", theirs, "dev", dev});
    }
    device_ = vs;
  }
  ~DyingPath() {
    Run({"ip netns del", client_});
    Run({"ip netns del", service_});
  }
  DyingPath(const DyingPath&) = delete;
  DyingPath& operator=(const DyingPath&) = delete;

  bool ok() const { return ok_; }

  // Makes a fake service that listens on the service's side.
  std::unique_ptr<fake::FakeService> MakeService() const {
    const int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/var/run/netns/" + service_).c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<fake::FakeService> fake;
#if defined(__linux__)
    if (original >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
      // Its threads start here, and stay on that side.
      fake = std::make_unique<fake::FakeService>(fake::FakeService::Options{kKey, kSecret});
      ::setns(original, CLONE_NEWNET);
    }
#endif
    if (original >= 0) ::close(original);
    if (there >= 0) ::close(there);
    return fake;
  }

  // The command the program runs through, on the client's side.
  std::vector<std::string> Through() const { return {"/usr/sbin/ip", "netns", "exec", client_}; }

  // The service's side loses its address: the path dies without a word.
  void Die() const { Run({"ip -n", service_, "addr del 127.0.0.1/32 dev", device_}); }

 private:
  // Runs the words as one shell command, quiet; true when it succeeded.
  static bool Run(std::initializer_list<std::string_view> words) {
    std::string command;
    for (const std::string_view word : words) command.append(word).append(" ");
    command += ">/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::string tag_;
  std::string service_;
  std::string client_;
  std::string device_;
  bool ok_ = false;
};

TEST(UnreachableTest, APathThatDiesEndsTheRunInBoundedTime) {
  if (!DyingPath::Possible()) GTEST_SKIP() << "network namespaces need Linux, root and ip(8)";
  if (!base::os::FindsDeadPaths()) {
    GTEST_SKIP() << "this build sets no keepalive idle time or no limit on unacknowledged bytes "
                    "(TCP_KEEPIDLE or TCP_KEEPALIVE, TCP_USER_TIMEOUT or TCP_RXT_CONNDROPTIME)";
  }
  constexpr int kPasses = 600;
  enum class Death {
    kUnderAwaitedAnswers,  // requests sent, their answers on the way back
    kUnderUnsentBytes,     // connections idle and alive; then requests go out on them
    kFromTheStart,         // nothing ever gets through
  };
  struct Case {
    const char* name;
    Death death;
  };
  const Case cases[] = {
      {"dead while its answers are awaited", Death::kUnderAwaitedAnswers},
      {"dead with request bytes unacknowledged", Death::kUnderUnsentBytes},
      {"dead from the start", Death::kFromTheStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DyingPath path;
    ASSERT_TRUE(path.ok());
    std::unique_ptr<fake::FakeService> fake = path.MakeService();
    ASSERT_NE(fake, nullptr);
    // The second payload's answers are slow to come, so the path can die under them.
    AcknowledgingService service(*fake, [&c](int n, const fake::Request&, Reply& reply) {
      if (n >= 10 && c.death == Death::kUnderAwaitedAnswers) reply.delay = milliseconds(3000);
    });
    if (c.death == Death::kFromTheStart) path.Die();
    WorkDir dir;
    // Through a pipe, so that the second payload waits until the test says.
    const std::string input = dir.path() + "/in.csv";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    Launch launch;
    launch.through = path.Through();
    // A dead connection is found in about 3 s, a connection not made in 2 s.
    launch.env = {"TARNWELL_TEST_DEAD_CONNECTION=1,1,2,2000",
                  "TARNWELL_TEST_CONNECT_TIMEOUT_MS=2000", "TARNWELL_TEST_SILENCE_MS=60000"};
    launch.timeLimit = seconds(60);  // the bound: killed past it, which fails below
    Child child(dir, Answers(kKey, kSecret, input), *fake, launch);
    {
      const std::string all = InputWith("DIE", kPasses);
      std::size_t firstPayloadEnds = 0;  // after the header and 250 rows
      for (int line = 0; line < 251; ++line)
        firstPayloadEnds = all.find('\n', firstPayloadEnds) + 1;
      const int fd = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, all.data(), firstPayloadEnds), static_cast<ssize_t>(firstPayloadEnds));
      if (c.death == Death::kUnderUnsentBytes) {
        // The first payload answered, its connections kept open and idle.
        ASSERT_TRUE(WaitFor([&] { return service.acknowledged().size() >= 250; }));
        std::this_thread::sleep_for(milliseconds(200));
        path.Die();
      }
      const std::size_t rest = all.size() - firstPayloadEnds;
      EXPECT_EQ(::write(fd, all.data() + firstPayloadEnds, rest), static_cast<ssize_t>(rest));
      ::close(fd);
    }
    if (c.death == Death::kUnderAwaitedAnswers) {
      ASSERT_TRUE(WaitFor([&] { return fake->requestsReceived() >= 20; }));
      path.Die();
    }
    const Outcome run = child.Wait();
    ASSERT_FALSE(run.status == 128 + SIGKILL) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("Error processing CSV: the service could not be reached: "))
        << log.back();
    // Answers lost with the path never reached the program: those passes,
    // like every other not recorded "Yes", are in remaining.csv.
    const std::multiset<std::string> acknowledged = service.acknowledged();
    std::set<std::string> accounted;
    for (const auto& row : ReadRows(dir.path() + "/result.csv")) {
      if (row[1] != "Yes") continue;
      EXPECT_TRUE(acknowledged.count(row[0])) << row[0] << " has a Yes row the service never gave";
      accounted.insert(row[0]);
    }
    for (const auto& row : ReadRows(dir.path() + "/remaining.csv")) {
      EXPECT_TRUE(accounted.insert(row[0]).second) << row[0] << " is done and listed";
    }
    EXPECT_EQ(accounted.size(), static_cast<std::size_t>(kPasses));
  }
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

// A service that takes the requests and never answers, then a signal: the
// run waits for the batches in flight only while something arrives, so it
// ends on its own after a hang-up, when nobody is left to press Ctrl-C; a
// second Ctrl-C ends it at once. Either way remaining.csv lists every pass.
TEST(UnreachableTest, SignalsEndAStalledRun) {
  constexpr int kPasses = 600;
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent one after another, 300 ms apart
    int status;                // 128 + the signal it dies of
    std::string stall;         // how long the run waits for a silent batch
  };
  const std::vector<Case> cases = {
      {"SIGTERM", {SIGTERM}, 128 + SIGTERM, "1000"},
      {"a hang-up, then another", {SIGHUP, SIGHUP}, 128 + SIGHUP, "1000"},
      {"Ctrl-C twice", {SIGINT, SIGINT}, 128 + SIGINT, "60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService fake(fake::FakeService::Options{kKey, kSecret});
    AcknowledgingService service(fake, [](int, const fake::Request&, Reply& reply) {
      reply.fault = Reply::Fault::kDropBeforeReply;
      reply.delay = milliseconds(8000);
    });
    WorkDir dir;
    Launch launch;
    launch.env = {"TARNWELL_TEST_STALL_AFTER_SIGNAL_MS=" + c.stall};
    launch.timeLimit = seconds(30);
    Child child(dir, Answers(kKey, kSecret, dir.Write("in.csv", InputWith("STL", kPasses))), fake,
                launch);
    ASSERT_TRUE(WaitFor([&] { return fake.requestsReceived() >= 10; }));
    for (const int sig : c.signals) {
      child.Signal(sig);
      std::this_thread::sleep_for(milliseconds(300));
    }
    const Outcome run = child.Wait();
    ASSERT_FALSE(run.status == 128 + SIGKILL) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> log = LogMessages(run.err);
    const auto stopping = std::find_if(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("Stopping on ");
    });
    ASSERT_NE(stopping, log.end()) << run.err;
    // The way to end at once that applies: never a second hang-up.
    const std::string way = c.signals[0] == SIGINT    ? "Ctrl-C again ends at once"
                            : c.signals[0] == SIGTERM ? "SIGTERM again ends at once"
                                                      : "kill -TERM ";
    EXPECT_NE(stopping->find(way), std::string::npos) << *stopping;
    EXPECT_TRUE(service.acknowledged().empty());
    EXPECT_TRUE(ReadRows(dir.path() + "/result.csv").empty());
    EXPECT_EQ(ReadRows(dir.path() + "/remaining.csv").size(), static_cast<std::size_t>(kPasses))
        << run.err;
    EXPECT_EQ(dir.LeftoverLists(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarnwell::e2e
