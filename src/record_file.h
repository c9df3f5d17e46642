// The file under the result writer, as the four calls the writer makes of it.
// The program writes to a descriptor; a test can put in its place a file that
// fails at the byte, with the error and on the sync it chooses.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarnwell {

class RecordFile {
 public:
  virtual ~RecordFile() = default;

  // As write(2): the bytes taken, or -1 with errno set.
  virtual ssize_t Write(const char* data, std::size_t size) = 0;
  // As fsync(2) (base::os::SyncFile): 0, or -1 with errno set.
  virtual int Sync() = 0;
  // As pread(2): the bytes read, 0 at the end, or -1 with errno set.
  virtual ssize_t ReadAt(char* data, std::size_t size, off_t offset) = 0;
  // As ftruncate(2): 0, or -1 with errno set.
  virtual int Truncate(off_t size) = 0;
};

// A descriptor that the caller keeps open and owns.
class DescriptorFile final : public RecordFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ssize_t Write(const char* data, std::size_t size) override;
  int Sync() override;
  ssize_t ReadAt(char* data, std::size_t size, off_t offset) override;
  int Truncate(off_t size) override;

 private:
  int fd_;
};

}  // namespace tarnwell
