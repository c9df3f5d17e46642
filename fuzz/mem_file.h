// An in-memory file (memfd) for fuzz targets that hand a file descriptor to
// the code under test. One is made per process and reused for every input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int fd() const { return fd_; }

  // Makes the file hold exactly `content` and moves the offset to its start.
  void Reset(std::string_view content);
  // Makes the file empty, offset at the start.
  void Clear() { Reset({}); }
  // Moves the offset back to the start.
  void Rewind();
  // The whole content, whatever the offset; the offset is left alone.
  std::string Content() const;
  // The length of the content in bytes.
  std::size_t Size() const;

 private:
  int fd_;
};

}  // namespace fuzz
