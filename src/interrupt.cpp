// The signal-watching thread.
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/os.h"
#include "logger.h"

namespace tarnwell::interrupt {
namespace {

std::atomic<int> gReceived{0};
base::Mutex gMu;
std::function<void(int)> gStop GUARDED_BY(gMu);
std::function<void(std::chrono::milliseconds)> gLastWords GUARDED_BY(gMu);

// How long a second signal waits for the list of what remains.
constexpr std::chrono::milliseconds kLastWordsPatience{2000};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool IgnoredOnEntry(int sig) {
  struct sigaction current = {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals to watch: those of kStopSignals that nobody told us to ignore.
sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) {
    if (!IgnoredOnEntry(sig)) sigaddset(&set, sig);
  }
  return set;
}

// Signals already waiting when the first is taken came together with it (a
// Ctrl-C as the terminal closes): they are one event, not a second signal.
// The operator's own signal names it, whichever number is lower.
int TakeThoseThatCameWith(const sigset_t& set, int taken) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return taken;
  int named = taken;
  for (const int sig : kStopSignals) {
    if (sigismember(&set, sig) != 1 || sigismember(&pending, sig) != 1) continue;
    if (base::os::TakePendingSignal(sig) && named == SIGHUP) named = sig;
  }
  return named;
}

void WatchLoop(sigset_t set) {
  int first = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (first == 0) {
      sig = TakeThoseThatCameWith(set, sig);
      first = sig;
      gReceived.store(sig);
      std::function<void(int)> stop;
      {
        base::MutexLock lock(&gMu);
        stop = gStop;
      }
      if (stop) stop(sig);
      continue;
    }
    // The terminal went away; the run finishes what it has in flight all
    // the same. Only the operator's own second signal ends it now.
    if (sig == SIGHUP) continue;
    std::function<void(std::chrono::milliseconds)> lastWords;
    {
      base::MutexLock lock(&gMu);
      lastWords = gLastWords;
    }
    if (lastWords) lastWords(kLastWordsPatience);
    progress::EraseNow();
    DieOf(sig);
  }
}

}  // namespace

bool Watch() {
  const sigset_t set = Watched();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  try {
    std::thread(WatchLoop, set).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

void OnFirstSignal(std::function<void(int)> stop) {
  base::MutexLock lock(&gMu);
  gStop = std::move(stop);
}

void OnSecondSignal(std::function<void(std::chrono::milliseconds)> lastWords) {
  base::MutexLock lock(&gMu);
  gLastWords = std::move(lastWords);
}

int Received() { return gReceived.load(); }

void DieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Not reached for the signals watched here, whose default action ends
  // the process; should it be, end with the status a shell would show.
  std::_Exit(128 + sig);
}

}  // namespace tarnwell::interrupt
