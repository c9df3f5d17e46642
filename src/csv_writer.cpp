// CSV encoding of rows and a writer that hands only whole rows to the file.
#include "csv_writer.h"

#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tarnwell {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the first character of `text` when the text starts with a
// well-formed UTF-8 sequence of at most three bytes (no overlong forms, no
// surrogates); nothing otherwise. Four-byte characters are never white space,
// so they need not be told apart from malformed input here.
std::optional<char32_t> DecodeFirstCharacter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (text.size() < 2) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (!IsContinuation(b1)) return std::nullopt;
    return static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu));
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (text.size() < 3) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    // E0 must not start an overlong form, ED must not start a surrogate.
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high || !IsContinuation(b2)) return std::nullopt;
    return static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu));
  }
  return std::nullopt;
}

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
  const std::optional<char32_t> first = DecodeFirstCharacter(field);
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
