// Reads CSV rows from a file through a 4096-byte buffer, one row at a time.
//
// Rows end at LF; CR LF counts as LF (also inside quotes), and a CR that is the
// last byte of the input is dropped. Lines holding only a line break are not
// rows. Fields are separated by ","; a field starting with '"' is quoted, with
// "" standing for one quote. A faulty row (a bare quote in an unquoted field, a
// closing quote followed by anything but "," or the end of the row, a quote
// still open at the end of the input) yields the fields before the faulty one;
// the rest of its line is dropped, and an unclosed quote takes in the rest of
// the input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarnwell {

struct CsvRow {
  // The fields, at most `maxFields` of them, each cut to `maxFieldBytes`.
  std::vector<std::string> fields;
  // The full length in bytes of each field in `fields`, before any cut.
  std::vector<std::size_t> sizes;
  // The row was faulty: `fields` holds only those before the faulty field.
  bool faulty = false;
};

class CsvReader {
 public:
  struct Options {
    // Memory bounds: fields past `maxFields` are read and dropped, and bytes
    // of a field past `maxFieldBytes` are counted but not kept.
    std::size_t maxFields = std::numeric_limits<std::size_t>::max();
    std::size_t maxFieldBytes = std::numeric_limits<std::size_t>::max();
    // When set and true, the input is not read again: reading fails with
    // EINTR's description, also out of a read that waited and was
    // interrupted by a signal.
    const std::atomic<bool>* abandoned = nullptr;
  };

  static constexpr std::size_t kBufferSize = 4096;

  // Reads from `fd`, which the caller keeps open and owns. `name` is used in
  // read-failure messages.
  CsvReader(int fd, std::string name);
  CsvReader(int fd, std::string name, Options options);

  enum class Status {
    kRow,        // *row holds the next row
    kEnd,        // the input has ended; no row
    kReadError,  // reading the input failed; see error(); every later call says so again
  };
  Status Next(CsvRow* row);

  // After kReadError: "read <name>: <system's description, lower case>".
  const std::string& error() const { return error_; }

  // Bytes taken from the input so far (read ahead of the rows returned by
  // at most one buffer).
  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  bool Fill();  // refills the buffer; false at the end of input or on failure
  bool Abandoned() const {
    return options_.abandoned != nullptr && options_.abandoned->load(std::memory_order_relaxed);
  }

  int fd_;
  std::string name_;
  Options options_;
  char buffer_[kBufferSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string error_;
  std::uint64_t bytesRead_ = 0;
};

}  // namespace tarnwell
