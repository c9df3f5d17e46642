// Process-wide settings made once at start-up.
#include "process_setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "base/os.h"
#include "reading_thread.h"

namespace tarnwell {
namespace {

// Every thread of the program runs shallow code: libcurl, OpenSSL, the JSON
// reader (which keeps its nesting on the heap) and the queues. A megabyte is
// ample and keeps a dozen threads inside a tight address-space limit.
constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// glibc reserves 64 MiB of address space for each extra malloc arena and
// makes up to eight per core; two serve a run well.
constexpr int kMallocArenas = 2;

// Address space kept back for the moment memory runs out: freed by the first
// allocation that fails, so that the run can still record what it was doing
// (a failed batch's rows, the queues' hand-overs) and stop in order.
constexpr std::size_t kReserveBytes = std::size_t{2} << 20;
char* gReserve = nullptr;

void ReleaseReserve() {
  if (gReserve != nullptr) {
    delete[] gReserve;
    gReserve = nullptr;
    return;  // the failed allocation is tried again
  }
  std::set_new_handler(nullptr);  // from now on, a failure throws std::bad_alloc
  throw std::bad_alloc();
}

void OpenIfClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  // The lowest free descriptor is `fd` itself, since it is the one closed.
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) OpenIfClosed(fd);

  // The secret is in memory for the whole run: no core file may carry it,
  // and no other process of the same user may read this one's memory.
  base::os::KeepMemoryPrivate();

  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  // Only the reading thread takes the signal that wakes it; every thread
  // started from here on blocks it.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeReaderSignal);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);

  base::os::RaiseOpenFilesLimit();
  base::os::LimitThreadStacks(kThreadStackBytes);
  base::os::LimitMallocArenas(kMallocArenas);

  gReserve = new (std::nothrow) char[kReserveBytes];
  std::set_new_handler(ReleaseReserve);
}

}  // namespace tarnwell
