// The memfd behind MemFile. Any failure of the file itself aborts: it is a
// fault of the harness, never a finding.
#include "mem_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"

namespace fuzz {

MemFile::MemFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
  Check(fd_ >= 0, "memfd_create works");
}

MemFile::~MemFile() { close(fd_); }

void MemFile::Reset(std::string_view content) {
  // Truncating first means content shorter than the previous input leaves none of the old bytes
  // behind.
  Check(ftruncate(fd_, 0) == 0, "ftruncate of the memfd works");
  std::size_t done = 0;
  while (done < content.size()) {
    // pwrite at an explicit offset leaves the file offset untouched, and a short write carries on
    // from `done`.
    const ssize_t n =
        pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero return is refused too, since it would make no progress and loop forever.
    Check(n > 0, "pwrite to the memfd works");
    done += static_cast<std::size_t>(n);
  }
  // The reader reads from the current offset, so it must be back at the start.
  Rewind();
}

void MemFile::Rewind() { Check(lseek(fd_, 0, SEEK_SET) == 0, "lseek of the memfd works"); }

std::string MemFile::Content() const {
  std::string content(Size(), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    // pread, like pwrite above, keeps the offset where the reader left it.
    const ssize_t n =
        pread(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "pread from the memfd works");
    done += static_cast<std::size_t>(n);
  }
  return content;
}

std::size_t MemFile::Size() const {
  struct stat st = {};
  Check(fstat(fd_, &st) == 0, "fstat of the memfd works");
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace fuzz
