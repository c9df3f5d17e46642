// CSV encoding of rows and a writer that hands only whole rows to the file.
#include "csv_writer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_io.h"
#include "velrin/text.h"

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
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Readers that trim would lose leading white space.
  const std::optional<char32_t> first = velrin::DecodeFirstUtf8(field);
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

CsvWriter::CsvWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

void CsvWriter::WriteRow(std::initializer_list<std::string_view> fields) {
  row_.clear();
  AppendCsvRow(&row_, fields);
  if (row_.size() > kBufferSize - buffer_.size()) Flush();
  if (row_.size() > kBufferSize) {
    WriteAll(fd_, row_);
  } else {
    buffer_.append(row_);
  }
}

void CsvWriter::Flush() {
  WriteAll(fd_, buffer_);
  buffer_.clear();
}

}  // namespace tarnwell
