// The signal watcher in this process: signals that are already waiting
// together when it takes the first are one event, named by the operator's own
// signal; a later hang-up changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interrupt.h"

namespace tarnwell {
namespace {

TEST(SignalWatcherTest, SignalsThatCameTogetherAreOneAndCtrlCNamesThem) {
  // Both wait, blocked, before the watcher starts: as when a Ctrl-C and the
  // terminal's hang-up arrive while the watching thread is not running.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGINT);

  std::atomic<int> named{0};
  std::atomic<int> calls{0};
  interrupt::OnFirstSignal([&](int sig) {
    named = sig;
    ++calls;
  });
  ASSERT_TRUE(interrupt::Watch());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Had the second counted as another signal, the process would be gone.
  ::kill(::getpid(), SIGHUP);  // a later hang-up: nothing happens
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(named.load(), SIGINT);
  EXPECT_EQ(interrupt::Received(), SIGINT);
}

}  // namespace
}  // namespace tarnwell
