// The platform seam as the program relies on it, in whichever form this build
// has (the Linux calls, or with TARNWELL_POSIX_FALLBACKS the portable ones).
#include "base/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace base::os {
namespace {

TEST(OsTest, SocketsAreClosedOnExec) {
  const int fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  EXPECT_EQ(OpenSocket(-1, SOCK_STREAM, 0), -1);  // a failure is the call's own
}

// A pending, blocked signal is taken at once, and only once: the signal
// watcher takes those that came with the first without waiting for more.
TEST(OsTest, APendingSignalIsTakenWithoutWaiting) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &before), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);  // pending on this thread alone
  EXPECT_TRUE(TakePendingSignal(SIGUSR2));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGUSR2), 0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(OsTest, FilesSyncAndPipesCannotBe) {
  char path[] = "/tmp/tarnwell-os-test-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "row\n", 4), 4);
  EXPECT_EQ(SyncFile(file), 0);
  ::close(file);
  ::unlink(path);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  errno = 0;
  EXPECT_EQ(SyncFile(ends[1]), -1);
  EXPECT_TRUE(CannotBeSynced(errno)) << "errno " << errno;
  ::close(ends[0]);
  ::close(ends[1]);

  for (const int error : {EIO, ENOSPC, EDQUOT, EBADF}) EXPECT_FALSE(CannotBeSynced(error)) << error;
}

TEST(OsTest, TheOpenFilesLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "a hard limit of " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFilesLimit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_GT(raised.rlim_cur, rlim_t{64});
  EXPECT_LE(raised.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace base::os
