// The list of passes left to do.
#include "remaining.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "csv_writer.h"
#include "file_io.h"
#include "shared_dir.h"

namespace tarnwell {
namespace {

constexpr std::size_t kWriteAt = std::size_t{1} << 16;

}  // namespace

std::unique_ptr<RemainingList> RemainingList::Create(std::string* error) {
  // A name of this process's own, made with O_EXCL: nobody can have planted
  // it, as a file or as a link.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = ".";
    path += kRemainingFile;
    path += '.';
    path += std::to_string(::getpid());
    if (attempt > 0) {
      path += '.';
      path += std::to_string(attempt);
    }
    path += ".tmp";
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::unique_ptr<RemainingList> list(new RemainingList(fd, path));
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
  if (!committed_) ::unlink(tempPath_.c_str());
}

void RemainingList::Add(std::string_view id) {
  AppendCsvRow(&buffer_, {id});
  ++count_;
  if (buffer_.size() >= kWriteAt) WriteOut();
}

void RemainingList::WriteOut() {
  std::size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

velrin::MaybeError RemainingList::Commit() {
  WriteOut();
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ == 0 && ::rename(tempPath_.c_str(), kRemainingFile) != 0) error_ = errno;
  if (error_ != 0) return velrin::MakeError(DescribeError(error_));
  committed_ = true;
  SyncDirectory(".");
  return std::nullopt;
}

}  // namespace tarnwell
