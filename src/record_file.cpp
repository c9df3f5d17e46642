// The descriptor under the result writer.
#include "record_file.h"

#include <unistd.h>

#include "base/os.h"

namespace tarnwell {

// Hands back write(2)'s result unchanged: a short count or an EINTR is left for the writer above
// to handle.
ssize_t DescriptorFile::Write(const char* data, std::size_t size) {
  return ::write(fd_, data, size);
}

int DescriptorFile::Sync() { return base::os::SyncFile(fd_); }

// pread leaves the descriptor's offset alone, so reading back never moves where the next Write
// lands.
ssize_t DescriptorFile::ReadAt(char* data, std::size_t size, off_t offset) {
  return ::pread(fd_, data, size, offset);
}

int DescriptorFile::Truncate(off_t size) { return ::ftruncate(fd_, size); }

}  // namespace tarnwell
