// The signal-watching thread.
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logger.h"

namespace tarnwell::interrupt {
namespace {

std::atomic<int> gReceived{0};
std::mutex gMu;
std::function<void()> gWake;  // guarded by gMu

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A dropped SSH session or a closed terminal: finish what is in flight.
  sigaddset(&set, SIGHUP);
  return set;
}

void WatchLoop() {
  const sigset_t set = Watched();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    int expected = 0;
    if (gReceived.compare_exchange_strong(expected, sig)) {
      std::function<void()> wake;
      {
        std::lock_guard lock(gMu);
        wake = gWake;
      }
      if (wake) wake();
      continue;
    }
    // Second signal: die of it, as if nothing had been caught.
    progress::EraseNow();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}

}  // namespace

bool Watch() {
  const sigset_t set = Watched();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  try {
    std::thread(WatchLoop).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

int Received() { return gReceived.load(); }

void OnFirstSignal(std::function<void()> wake) {
  std::lock_guard lock(gMu);
  gWake = std::move(wake);
}

}  // namespace tarnwell::interrupt
