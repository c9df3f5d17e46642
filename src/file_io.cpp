// File descriptor helpers.
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/text.h"

namespace tarnwell {

// A write may take fewer bytes than asked, so the view is advanced by what it took and the rest
// retried: 10 bytes with a first write of 4 leave 6. A zero return also stops the loop, which
// would otherwise spin without progress.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string DescribeError(int error) {
  std::string text = std::generic_category().message(error);
  for (char& c : text) c = base::AsciiLower(c);
  return text;
}

int OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is added to whatever flags the caller gives, so the descriptor is not inherited
    // across exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int ScopedFd::Close() {
  if (fd_ < 0) return 0;
  // Not retried after EINTR: the descriptor is gone either way on Linux.
  const int rc = ::close(fd_);
  // Cleared before returning, so the destructor cannot close the same number again once it may
  // belong to another file.
  fd_ = -1;
  return rc < 0 && errno != EINTR ? errno : 0;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  // getcwd fails when the path does not fit in PATH_MAX bytes or the directory was removed; "." is
  // then returned.
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

}  // namespace tarnwell
