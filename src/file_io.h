// Small helpers over file descriptors: whole writes, opening with EINTR
// retried, and closing when a scope ends.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

// Writes all of `bytes`, retrying after interruptions and partial writes.
// Stops silently at the first failure.
void WriteAll(int fd, std::string_view bytes);

// The system's description of an error number, in lower case: "no such file
// or directory".
std::string DescribeError(int error);

// The working directory's full path, or "." when it cannot be had.
std::string CurrentDirectory();

// open(2), retried while it is interrupted.
int OpenFile(const std::string& path, int flags, unsigned mode = 0);

// Closes a file descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }

  // Closes it now: 0, or the error close(2) reported (on some file systems
  // the outcome of earlier writes).
  int Close();

 private:
  int fd_;
};

}  // namespace tarnwell
