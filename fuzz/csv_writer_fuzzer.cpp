// libFuzzer target for the result writer. The input is cut into four fields
// (libFuzzer's FuzzedDataProvider: the first three end at a backslash followed
// by any other byte, "\\" standing for one backslash; the fourth takes the
// rest). The target checks:
// - each field is quoted exactly when the quoting rule in csv_writer.h asks
//   for it, and is written as it is or quoted with its quotes doubled;
// - CsvWriter writes the bytes AppendCsvRow gives, and the file only ever
//   ends in a whole row;
// - the rows read back through CsvReader as they were written, up to the
//   two known exceptions: CR LF inside a field reads back as LF, and a row
//   of one empty field is a blank line, which is no row.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "csv_reader.h"
#include "csv_writer.h"
#include "mem_file.h"

namespace tarnwell {
namespace {

using fuzz::Check;

// The UTF-8 forms of the characters with Unicode's White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool ShouldBeQuoted(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  for (std::string_view space : kWhiteSpace) {
    if (field.starts_with(space)) return true;
  }
  return false;
}

// The field as the reader gives it back: each CR LF, taken from the left,
// as LF.
std::string ReadBack(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
    out.push_back(field[i]);
  }
  return out;
}

// Checks how AppendCsvRow writes one field and returns that encoding.
std::string CheckFieldEncoding(std::string_view field) {
  std::string row = "kept";
  AppendCsvRow(&row, {field});
  Check(row.starts_with("kept") && row.ends_with("\n"), "a row is appended, ending in LF");
  const std::string encoded = row.substr(4, row.size() - 5);
  const bool quoted = ShouldBeQuoted(field);
  Check(FieldNeedsQuotes(field) == quoted, "FieldNeedsQuotes follows the quoting rule");
  if (!quoted) {
    Check(encoded == field, "a field without quotes is written as it is");
    return encoded;
  }
  std::string expected = "\"";
  for (char c : field) {
    if (c == '"') expected.push_back('"');
    expected.push_back(c);
  }
  expected.push_back('"');
  Check(encoded == expected, "a quoted field has its quotes doubled and nothing else changed");
  return encoded;
}

// Hands `fields` to the writer, then checks that the file ends in a whole row.
void WriteRow(CsvWriter* writer, const fuzz::MemFile& file,
              std::initializer_list<std::string_view> fields, std::string* all,
              std::vector<std::size_t>* row_ends) {
  writer->WriteRow(fields);
  AppendCsvRow(all, fields);
  row_ends->push_back(all->size());
  const std::size_t written = file.Size();
  bool whole = false;
  for (std::size_t end : *row_ends) whole = whole || end == written;
  Check(whole, "the file only ever ends in a whole row");
  Check(all->size() - written <= CsvWriter::kBufferSize,
        "the writer holds back one buffer at most");
}

}  // namespace
}  // namespace tarnwell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::Check;
  using tarnwell::CsvReader;
  using tarnwell::CsvRow;
  static fuzz::MemFile file;

  FuzzedDataProvider provider(data, size);
  std::vector<std::string> fields;
  for (int i = 0; i < 3; ++i) fields.push_back(provider.ConsumeRandomLengthString());
  fields.push_back(provider.ConsumeRemainingBytesAsString());

  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row.push_back(',');
    row += tarnwell::CheckFieldEncoding(fields[i]);
  }
  row.push_back('\n');
  std::string appended;
  tarnwell::AppendCsvRow(&appended, {fields[0], fields[1], fields[2], fields[3]});
  Check(appended == row, "a row is its encoded fields joined by commas, ended by LF");

  // The four fields, the first alone, the four again, and a last row that
  // shows nothing ran over into it.
  file.Clear();
  std::string all;
  std::vector<std::size_t> row_ends = {0};
  {
    tarnwell::CsvWriter writer(file.fd());
    const std::initializer_list<std::string_view> four = {fields[0], fields[1], fields[2],
                                                          fields[3]};
    tarnwell::WriteRow(&writer, file, four, &all, &row_ends);
    tarnwell::WriteRow(&writer, file, {fields[0]}, &all, &row_ends);
    tarnwell::WriteRow(&writer, file, four, &all, &row_ends);
    tarnwell::WriteRow(&writer, file, {"last", "row"}, &all, &row_ends);
    writer.Flush();
  }
  Check(file.Content() == all, "after a flush the file holds every row");

  std::vector<std::vector<std::string>> expected;
  std::vector<std::string> four_read;
  for (const std::string& field : fields) four_read.push_back(tarnwell::ReadBack(field));
  expected.push_back(four_read);
  if (!fields[0].empty()) expected.push_back({tarnwell::ReadBack(fields[0])});
  expected.push_back(four_read);
  expected.push_back({"last", "row"});

  file.Rewind();
  CsvReader reader(file.fd(), "written rows");
  std::vector<std::vector<std::string>> read;
  CsvRow read_row;
  CsvReader::Status status;
  while ((status = reader.Next(&read_row)) == CsvReader::Status::kRow) {
    Check(!read_row.faulty, "a written row is never faulty");
    Check(read.size() < expected.size(), "no more rows read than written");
    read.push_back(read_row.fields);
  }
  Check(status == CsvReader::Status::kEnd, "reading a memfd never fails");
  Check(read == expected, "the rows read back as written");
  return 0;
}
