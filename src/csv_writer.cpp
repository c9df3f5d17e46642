// CSV encoding of rows and a writer that hands only whole rows to the file.
#include "csv_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "base/os.h"
#include "base/text.h"
#include "file_io.h"

namespace tarnwell {

namespace {

// Unicode's White_Space property.
bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

void AppendField(std::string* out, std::string_view field) {
  if (!FieldNeedsQuotes(field)) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A line of just "\." would end data in PostgreSQL's COPY format.
  if (field == "\\.") return true;
  // One pass over the bytes: find_first_of would search the four for each.
  const bool special = std::any_of(field.begin(), field.end(), [](char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
  });
  if (special) return true;
  // Readers that trim would lose leading white space.
  const std::optional<char32_t> first = base::DecodeFirstUtf8(field);
  return first.has_value() && IsWhiteSpace(*first);
}

void AppendCsvRow(std::string* out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out->push_back(',');
    first = false;
    AppendField(out, field);
  }
  out->push_back('\n');
}

CsvWriter::CsvWriter(int fd) : owned_(std::make_unique<DescriptorFile>(fd)), file_(*owned_) {
  pending_.reserve(kBufferSize);
}

CsvWriter::CsvWriter(RecordFile& file) : file_(file) { pending_.reserve(kBufferSize); }

void CsvWriter::WriteRow(std::initializer_list<std::string_view> fields) {
  row_.clear();
  AppendCsvRow(&row_, fields);
  const bool fits = row_.size() <= kBufferSize - pending_.size();
  if (error_ != 0 || (!fits && !WriteOut())) {
    unwritten_.append(row_);
    ++unwrittenRows_;
    return;
  }
  pending_.append(row_);
  ends_.push_back(pending_.size());
  if (row_.size() > kBufferSize) WriteOut();
}

bool CsvWriter::Flush() {
  if (!WriteOut()) return false;
  if (unsynced_ >= kSyncEvery) return Sync();
  return true;
}

bool CsvWriter::Sync() {
  if (!WriteOut()) return false;
  int rc;
  do {
    rc = file_.Sync();
  } while (rc < 0 && errno == EINTR);
  // A pipe, a terminal or a device that cannot be synced holds what it was given.
  if (rc < 0 && !base::os::CannotBeSynced(errno)) {
    error_ = errno;
    // Whether the rows since the last good sync are on disk is unknown: give
    // them back, read from the file, and cut them off it.
    std::string rows(unsynced_, '\0');
    std::size_t got = 0;
    while (got < rows.size()) {
      const ssize_t n =
          file_.ReadAt(rows.data() + got, rows.size() - got, static_cast<off_t>(synced_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == rows.size() && file_.Truncate(static_cast<off_t>(synced_)) == 0) {
      unwritten_.insert(0, rows);
      unwrittenRows_ += unsyncedRows_;
    } else {
      // They cannot be read back or cut off, so they stay where they are.
      rowsInFile_ += unsyncedRows_;
    }
    return false;
  }
  synced_ += unsynced_;
  rowsInFile_ += unsyncedRows_;
  unsynced_ = 0;
  unsyncedRows_ = 0;
  return true;
}

bool CsvWriter::WriteOut() {
  if (error_ != 0) return false;
  while (written_ < pending_.size()) {
    const ssize_t n = file_.Write(pending_.data() + written_, pending_.size() - written_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error would go on for ever.
      Fail(n < 0 ? errno : EIO);
      return false;
    }
    written_ += static_cast<std::size_t>(n);
  }
  unsynced_ += pending_.size();
  unsyncedRows_ += ends_.size();
  pending_.clear();
  ends_.clear();
  written_ = 0;
  return true;
}

void CsvWriter::Fail(int error) {
  error_ = error;
  // Keep the whole rows that reached the file and cut off a row cut short.
  std::size_t keep = 0;
  std::size_t rows = 0;
  while (rows < ends_.size() && ends_[rows] <= written_) keep = ends_[rows++];
  int rc;
  do {
    rc = file_.Truncate(static_cast<off_t>(synced_ + unsynced_ + keep));
  } while (rc < 0 && errno == EINTR);
  unwritten_.append(pending_, keep);
  unwrittenRows_ += ends_.size() - rows;
  rowsInFile_ += unsyncedRows_ + rows;
  pending_.clear();
  ends_.clear();
  written_ = 0;
}

void CsvWriter::Lost(int error) {
  const bool failed = error_ != 0;
  if (!failed) WriteOut();
  std::string rows;
  try {
    rows.resize(synced_ + unsynced_);
  } catch (const std::bad_alloc&) {
    rows.clear();  // too many to hold: they stay in the file, all that is left of them
  }
  std::size_t got = 0;
  while (got < rows.size()) {
    const ssize_t n = file_.ReadAt(rows.data() + got, rows.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (!rows.empty() && got == rows.size()) {
    unwritten_.insert(0, rows);
    unwrittenRows_ += rowsInFile_ + unsyncedRows_;
    rowsInFile_ = 0;
    synced_ = 0;
    unsynced_ = 0;
    unsyncedRows_ = 0;
  }
  if (!failed) {
    // Whatever WriteOut could not write is in pending_ still.
    unwritten_.append(pending_);
    unwrittenRows_ += ends_.size();
    pending_.clear();
    ends_.clear();
    written_ = 0;
    error_ = error;
  }
}

std::string CsvWriter::TakeUnwritten() { return std::exchange(unwritten_, {}); }

}  // namespace tarnwell
