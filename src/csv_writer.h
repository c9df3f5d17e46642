// Writes CSV rows (separator ",", line end LF) to a file through a 4096-byte
// buffer that only ever holds whole rows.
//
// A field is quoted when it is "\.", holds a comma, a quote, CR or LF, or
// starts with a Unicode White_Space character; inside quotes a quote is
// doubled and all else is written as it is. Empty fields are never quoted.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record_file.h"

namespace tarnwell {

// Whether `field` must be written inside double quotes.
bool FieldNeedsQuotes(std::string_view field);

// Appends one encoded row, LF included, to *out.
void AppendCsvRow(std::string* out, std::initializer_list<std::string_view> fields);

// The writer of the result file. Rows are only ever written whole: a failed
// write (a full disk, a file-size limit, an I/O error) is seen, the file is cut
// back to the last whole row, and every row that is not in the file from then
// on is kept for the caller to hand on elsewhere. A failed sync gives back,
// read from the file, every row written since the last good one.
class CsvWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // Flush() syncs the file once this many bytes have been written since the
  // last sync, which bounds what a failed sync must give back.
  static constexpr std::size_t kSyncEvery = std::size_t{1} << 20;

  // Writes to `fd`, which the caller keeps open and owns; the file's offset
  // must be where the rows begin (the start of an empty file).
  explicit CsvWriter(int fd);
  // Writes to `file`, which must outlive the writer, likewise.
  explicit CsvWriter(RecordFile& file);

  // Buffers one row. When the row does not fit beside the rows already
  // buffered, those are written out first; a row longer than the buffer goes
  // out in one write of its own. So the file only ever ends in a whole row.
  // After a failure the row goes to the unwritten rows instead.
  void WriteRow(std::initializer_list<std::string_view> fields);

  // Writes out every buffered row, and syncs the file every kSyncEvery bytes.
  // False once writing has failed.
  bool Flush();

  // Writes out every buffered row and syncs the file (fsync). False once
  // writing has failed.
  bool Sync();

  // The file is lost (its name was removed under the writer, so no one will
  // read it): every row in it, read back, and every row from now on are
  // unwritten, and `error` is the failure.
  void Lost(int error);

  // The error number of the first failure, or 0.
  int error() const { return error_; }

  // Rows that are not in the file because writing failed, in their CSV form,
  // oldest first; each is handed out once. The count goes on across calls.
  std::string TakeUnwritten();
  std::size_t unwrittenRows() const { return unwrittenRows_; }
  // Rows known to be in the file: synced, or kept there after a failure.
  std::size_t rowsInFile() const { return rowsInFile_; }

 private:
  bool WriteOut();
  void Fail(int error);

  std::unique_ptr<RecordFile> owned_;  // the descriptor's, when made from one
  RecordFile& file_;
  std::size_t synced_ = 0;         // bytes of the file known to be on disk
  std::size_t unsynced_ = 0;       // bytes written after those, not yet synced
  std::size_t unsyncedRows_ = 0;   // rows in those bytes
  std::string pending_;            // rows not yet handed to the file
  std::vector<std::size_t> ends_;  // where each row in pending_ ends
  std::size_t written_ = 0;        // bytes of pending_ handed to the file so far
  int error_ = 0;
  std::string unwritten_;
  std::size_t unwrittenRows_ = 0;
  std::size_t rowsInFile_ = 0;
  std::string row_;
};

}  // namespace tarnwell
