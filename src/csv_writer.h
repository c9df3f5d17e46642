// Writes CSV rows (separator ",", line end LF) to a file through a 4096-byte
// buffer that only ever holds whole rows.
//
// A field is quoted when it is "\.", holds a comma, a quote, CR or LF, or
// starts with a Unicode White_Space character; inside quotes a quote is
// doubled and all else is written as it is. Empty fields are never quoted.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell {

// Whether `field` must be written inside double quotes.
bool FieldNeedsQuotes(std::string_view field);

// Appends one encoded row, LF included, to *out.
void AppendCsvRow(std::string* out, std::initializer_list<std::string_view> fields);

class CsvWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Writes to `fd`, which the caller keeps open and owns.
  explicit CsvWriter(int fd);

  // Buffers one row. When the row does not fit beside the rows already
  // buffered, those are written out first; a row longer than the buffer goes
  // out in one write of its own. So the file only ever ends in a whole row.
  // Write failures are not reported.
  void WriteRow(std::initializer_list<std::string_view> fields);

  // Writes out every buffered row.
  void Flush();

 private:
  int fd_;
  std::string buffer_;
  std::string row_;
};

}  // namespace tarnwell
