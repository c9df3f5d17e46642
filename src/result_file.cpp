// The result file: opening, backups, rows and the end.
#include "result_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backups.h"
#include "base/os.h"
#include "logger.h"
#include "shared_dir.h"

namespace tarnwell {
namespace {

constexpr char kCannotCreate[] = "could not create results.csv for writing results";

// Copies the `size` bytes of `fd` to a new file `path`, synced. 0 or an errno.
int CopyTo(int fd, off_t size, int to) {
  char buffer[1 << 16];
  off_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;  // cut short meanwhile: what is there is kept
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += static_cast<std::size_t>(w);
    }
    at += n;
  }
  return base::os::SyncFile(to) == 0 || base::os::CannotBeSynced(errno) ? 0 : errno;
}

// Keeps the last run's record as result.csv.~N~, N one above the highest
// there, never over an existing file. The line to end the run with when it
// cannot.
std::optional<std::string> KeepBackup(int fd, off_t size) {
  unsigned long n = HighestBackup(kResultFile) + 1;
  for (;;) {
    const std::string name = BackupName(kResultFile, n);
    const int to = OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (to < 0 && errno == EEXIST) {
      ++n;
      continue;
    }
    int error = to < 0 ? errno : CopyTo(fd, size, to);
    if (to >= 0 && ::close(to) != 0 && error == 0) error = errno;
    if (error != 0) {
      if (to >= 0) ::unlink(name.c_str());
      return std::string(kCannotCreate) + ": could not keep the last record as " + name + ": " +
             DescribeError(error) + "; nothing was sent and result.csv is as it was";
    }
    SyncDirectory(".");
    Log("The last record in result.csv is kept as " + name + ".");
    return std::nullopt;
  }
}

// Why result.csv, open as `fd`, cannot be this run's, or nothing when it can:
// the lock is taken and a regular file is kept and emptied.
std::optional<std::string> TakeOver(int fd, bool noFollow) {
  // Checked again on what was opened: the name may have changed meanwhile.
  struct stat opened = {};
  struct stat dir = {};
  if (noFollow && ::fstat(fd, &opened) == 0 && ::stat(".", &dir) == 0 &&
      opened.st_uid != ::geteuid() && opened.st_uid != dir.st_uid) {
    return std::string(kCannotCreate) + ": " + kResultFile +
           " belongs to another user in a directory that other users can write to";
  }
  if (!TakeDirectoryLock(fd)) {
    return std::string(kCannotCreate) + ": another run is using " + CurrentDirectory() + "/" +
           kResultFile + "; wait for it to end, or run from another directory";
  }
  // A file system without locks still takes the run. Only a regular file is
  // kept and emptied: result.csv may name a device or a pipe.
  struct stat st = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size > 0) {
      if (std::optional<std::string> failed = KeepBackup(fd, st.st_size)) return failed;
    }
    if (::ftruncate(fd, 0) != 0) return std::string(kCannotCreate);
  }
  return std::nullopt;
}

}  // namespace

bool TakeDirectoryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK;
}

int OpenResultFile(std::string* fatal) {
  if (std::optional<std::string> why = RefusedInSharedDirectory(kResultFile)) {
    *fatal = std::string(kCannotCreate) + ": " + *why;
    return -1;
  }
  const int noFollow = InSharedDirectory() ? O_NOFOLLOW : 0;
  struct stat before = {};
  const bool existed = ::stat(kResultFile, &before) == 0;
  int fd;
  if (existed && (S_ISFIFO(before.st_mode) || S_ISCHR(before.st_mode))) {
    // A pipe or a device: written to, never read, emptied or kept. Opened
    // without waiting, so that a pipe nobody reads is said at once.
    fd = OpenFile(kResultFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC | noFollow);
    if (fd < 0 && errno == ENXIO) {
      *fatal = std::string(kCannotCreate) + ": " + kResultFile +
               " is a pipe that nobody reads; start its reader first";
      return -1;
    }
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    fd = OpenFile(kResultFile, O_RDWR | O_CREAT | O_CLOEXEC | noFollow, 0666);
  }
  if (fd < 0) {
    *fatal = kCannotCreate;
    // The one cause named: it is no fault of the directory.
    if (errno == EMFILE || errno == ENFILE) {
      *fatal += ": " + DescribeError(errno) +
                " (the limit on open files is too low; raise it with "
                "ulimit -n)";
    }
    return -1;
  }
  if (!existed) SyncDirectory(".");
  if (std::optional<std::string> why = TakeOver(fd, noFollow != 0)) {
    ::close(fd);
    *fatal = std::move(*why);
    return -1;
  }
  return fd;
}

void ResultFile::Flush() {
  flushed_ = true;
  writer_.Flush();
  CheckStillNamed();
  HandOnUnwritten();
}

void ResultFile::CheckStillNamed() {
  struct stat st = {};
  if (lost_ || ::fstat(closer_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 0) return;
  lost_ = true;
  writer_.Lost(ENOENT);
}

std::optional<std::string> ResultFile::Finish() {
  if (flushed_) CheckStillNamed();
  const int error = !flushed_ || writer_.Sync() ? closer_.Close() : writer_.error();
  if (error == 0) return std::nullopt;
  Report(error);
  LogVerbatim(writer_.TakeUnwritten());
  // The header row, when it went to standard error too, is not a pass's.
  const std::size_t passRows = writer_.unwrittenRows() - (writer_.rowsInFile() == 0 ? 1 : 0);
  const std::string given = std::to_string(passRows) + " rows given on standard error instead";
  if (lost_) return "result.csv was removed while the run was writing it; " + given;
  return "could not write result.csv: " + DescribeError(error) + "; " + given;
}

// The first failure is said once, and the run takes no new payload.
void ResultFile::Report(int error) {
  if (reported_) return;
  reported_ = true;
  if (lost_) {
    Log("result.csv was removed while the run was writing it: its rows follow here, as CSV, and "
        "no new batch will be sent");
  } else {
    Log("could not write result.csv: " + DescribeError(error) +
        "; the rows that are not in it follow here, as CSV");
  }
  stop_();
}

void ResultFile::HandOnUnwritten() {
  if (!failed()) return;
  Report(writer_.error());
  LogVerbatim(writer_.TakeUnwritten());
}

}  // namespace tarnwell
