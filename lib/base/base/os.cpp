// Each call as the system the program was built on has it, and the portable
// way where it does not (macOS, or any build with TARNWELL_POSIX_FALLBACKS).
#include "base/os.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/os_config.h"

#if TARNWELL_HAVE_M_ARENA_MAX
#include <malloc.h>
#endif
#if TARNWELL_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

namespace base::os {

int OpenSocket(int family, int type, int protocol) {
#if TARNWELL_HAVE_SOCK_CLOEXEC
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  // The program starts no other program, so nothing can inherit the socket
  // between the two calls.
  const int fd = ::socket(family, type, protocol);
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
#endif
}

bool TakePendingSignal(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
#if TARNWELL_HAVE_SIGTIMEDWAIT
  const timespec now{0, 0};
  return ::sigtimedwait(&only, nullptr, &now) == sig;
#else
  // The signal is blocked and pending: sigwait returns at once.
  int taken = 0;
  return ::sigwait(&only, &taken) == 0 && taken == sig;
#endif
}

int SyncFile(int fd) {
#if TARNWELL_HAVE_F_FULLFSYNC
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC asks
  // the drive to write it out. File systems that cannot do that (network
  // ones, some external drives) refuse it, and fsync is all there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

bool CannotBeSynced(int error) {
  // Linux says EINVAL for a pipe or a special file, macOS ENOTSUP; both say
  // EROFS on a read-only mount.
  return error == EINVAL || error == EROFS || error == ENOTSUP || error == EOPNOTSUPP;
}

void RaiseOpenFilesLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  rlim_t wanted = files.rlim_max;
#if TARNWELL_HAVE_OPEN_MAX
  // macOS refuses (EINVAL) a soft limit above OPEN_MAX, and an infinite hard
  // limit is its default.
  if (wanted > static_cast<rlim_t>(OPEN_MAX)) wanted = static_cast<rlim_t>(OPEN_MAX);
#endif
  if (wanted <= files.rlim_cur) return;
  files.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

void KeepMemoryPrivate() {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#if TARNWELL_HAVE_PR_SET_DUMPABLE
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void LimitThreadStacks([[maybe_unused]] std::size_t bytes) {
#if TARNWELL_HAVE_PTHREAD_SETATTR_DEFAULT_NP
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, bytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

void LimitMallocArenas([[maybe_unused]] int arenas) {
#if TARNWELL_HAVE_M_ARENA_MAX
  mallopt(M_ARENA_MAX, arenas);
#endif
}

namespace {

// An option the system refuses is done without: the connection works all
// the same.
[[maybe_unused]] void SetTcpOption(int fd, int level, int option, int value) {
  ::setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

void WatchForDeadPath(int fd, const DeadPathLimits& limits) {
  SetTcpOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  [[maybe_unused]] const int idle = static_cast<int>(limits.idle.count());
#if TARNWELL_HAVE_TCP_KEEPIDLE
  SetTcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
#elif TARNWELL_HAVE_TCP_KEEPALIVE  // macOS's name for the same
  SetTcpOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, idle);
#endif
#if TARNWELL_HAVE_TCP_KEEPINTVL
  SetTcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits.interval.count()));
#endif
#if TARNWELL_HAVE_TCP_KEEPCNT
  SetTcpOption(fd, IPPROTO_TCP, TCP_KEEPCNT, limits.probes);
#endif
#if TARNWELL_HAVE_TCP_USER_TIMEOUT
  SetTcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limits.unacknowledged.count()));
#elif TARNWELL_HAVE_TCP_RXT_CONNDROPTIME  // macOS: whole seconds
  SetTcpOption(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME,
               static_cast<int>((limits.unacknowledged.count() + 999) / 1000));
#endif
}

bool FindsDeadPaths() {
  return (TARNWELL_HAVE_TCP_KEEPIDLE || TARNWELL_HAVE_TCP_KEEPALIVE) &&
         (TARNWELL_HAVE_TCP_USER_TIMEOUT || TARNWELL_HAVE_TCP_RXT_CONNDROPTIME);
}

}  // namespace base::os
