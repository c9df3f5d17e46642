// The list of passes left to do.
#include "remaining.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "backups.h"
#include "base/os.h"
#include "csv_writer.h"
#include "file_io.h"
#include "logger.h"
#include "shared_dir.h"

namespace tarnwell {
namespace {

// Once the buffer reaches 64 KiB it is written out; Add checks after each row, so the buffer can
// pass this by part of one row.
constexpr std::size_t kWriteAt = std::size_t{1} << 16;
// The whole content of a list that holds no pass.
constexpr char kHeaderRow[] = "Pass ID\n";

// ".remaining.csv.<pid>.tmp" or ".remaining.csv.<pid>.<n>.tmp": a run's
// temporary list.
bool IsTemporaryList(std::string_view name) {
  const std::string prefix = std::string(".") + kRemainingFile + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
  // The 4 is the length of ".tmp"; for ".remaining.csv.1234.2.tmp" the middle is "1234.2" and
  // passes, while ".remaining.csv..tmp" leaves it empty.
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (middle.empty()) return false;
  return std::all_of(middle.begin(), middle.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Whether the file holds no pass: nothing, or the header row alone.
bool ListsNoPass(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  // Anything but exactly the header's 8 bytes holds at least one pass; a short read below also
  // counts as holding one, so the file is kept.
  if (st.st_size != static_cast<off_t>(sizeof kHeaderRow - 1)) return false;
  const int fd = OpenFile(kRemainingFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char content[sizeof kHeaderRow] = {};
  const ssize_t n = ::read(fd, content, sizeof kHeaderRow - 1);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof kHeaderRow - 1) &&
         std::string_view(content, sizeof kHeaderRow - 1) == kHeaderRow;
}

}  // namespace

std::optional<std::string> RemainingList::TakeOverDirectory() const {
  if (DIR* dir = ::opendir(".")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // This run's own temporary list has the same form and must survive.
      if (!IsTemporaryList(name) || name == tempPath_) continue;
      struct stat st = {};
      // Only regular files of this effective user are removed: links and other users' files stay,
      // and failures are ignored.
      if (::lstat(entry->d_name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        ::unlink(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  struct stat st = {};
  if (::lstat(kRemainingFile, &st) != 0) return std::nullopt;
  if (ListsNoPass(st)) {
    ::unlink(kRemainingFile);
    return std::nullopt;
  }
  // Starts one above the highest backup and skips any name that exists, even as a link: with ~3~
  // the highest, ~4~ is tried first.
  for (unsigned long n = HighestBackup(kRemainingFile) + 1;; ++n) {
    const std::string name = BackupName(kRemainingFile, n);
    struct stat taken = {};
    if (::lstat(name.c_str(), &taken) == 0) continue;
    if (::rename(kRemainingFile, name.c_str()) != 0) {
      return std::string("could not create remaining.csv: could not keep the last list as ") +
             name + ": " + DescribeError(errno);
    }
    // Makes the rename last across a crash.
    SyncDirectory(".");
    Log(std::string("The last list in remaining.csv is kept as ") + name + ".");
    return std::nullopt;
  }
}

std::unique_ptr<RemainingList> RemainingList::Create(std::string* error) {
  // A name of this process's own, made with O_EXCL: nobody can have planted
  // it, as a file or as a link.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = ".";
    path += kRemainingFile;
    path += '.';
    // The pid, then ".1" up to ".99" when that name is taken; after 100 taken names, EEXIST is the
    // error.
    path += std::to_string(::getpid());
    if (attempt > 0) {
      path += '.';
      path += std::to_string(attempt);
    }
    path += ".tmp";
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::unique_ptr<RemainingList> list(new RemainingList(fd, path));
      // Only buffered: nothing reaches the file before the first WriteOut.
      AppendCsvRow(&list->buffer_, {"Pass ID"});
      return list;
    }
    if (errno != EEXIST) {
      *error = DescribeError(errno);
      return nullptr;
    }
  }
  *error = DescribeError(EEXIST);
  return nullptr;
}

RemainingList::RemainingList(int fd, std::string tempPath)
    : fd_(fd), tempPath_(std::move(tempPath)) {
  buffer_.reserve(kWriteAt + 64);
}

RemainingList::~RemainingList() {
  if (fd_ >= 0) ::close(fd_);
  // A failed Commit leaves committed_ false, so its temporary file goes too.
  if (!committed_) ::unlink(tempPath_.c_str());
}

void RemainingList::Add(std::string_view id) {
  AppendCsvRow(&buffer_, {id});
  ++count_;
  if (buffer_.size() >= kWriteAt) WriteOut();
}

// Retries EINTR and partial writes; the first error stays in error_ and stops all later writes,
// and the buffer is cleared either way, so Commit reports it.
void RemainingList::WriteOut() {
  std::size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write counts as EIO so the loop cannot spin.
      error_ = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

velrin::MaybeError RemainingList::Commit() {
  WriteOut();
  if (error_ == 0 && base::os::SyncFile(fd_) != 0 && !base::os::CannotBeSynced(errno)) {
    error_ = errno;
  }
  // fd_ becomes -1 so the destructor does not close it again.
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  // Renamed only when every write, the sync and the close succeeded, so remaining.csv appears
  // whole or not at all.
  if (error_ == 0 && ::rename(tempPath_.c_str(), kRemainingFile) != 0) error_ = errno;
  if (error_ != 0) return velrin::MakeError(DescribeError(error_));
  committed_ = true;
  SyncDirectory(".");
  return std::nullopt;
}

}  // namespace tarnwell
