// Tests of the CSV writer: field quoting, whole-row buffering, and that what
// it writes reads back through the CSV reader.
#include "csv_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csv_reader.h"

namespace tarnwell {
namespace {

using Fields = std::vector<std::string>;

// CsvWriter takes a fixed list of fields; this passes a vector of up to four.
void WriteFields(CsvWriter* writer, const Fields& f) {
  switch (f.size()) {
    case 0:
      writer->WriteRow({});
      break;
    case 1:
      writer->WriteRow({f[0]});
      break;
    case 2:
      writer->WriteRow({f[0], f[1]});
      break;
    case 3:
      writer->WriteRow({f[0], f[1], f[2]});
      break;
    case 4:
      writer->WriteRow({f[0], f[1], f[2], f[3]});
      break;
    default:
      FAIL() << "at most four fields";
  }
}

// A file in the test's temporary directory, removed again at the end.
class TempFile {
 public:
  TempFile() {
    path_ = testing::TempDir() + "csv_writer_test_XXXXXX";
    fd_ = mkstemp(path_.data());
    EXPECT_GE(fd_, 0);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct QuotingCase {
  const char* name;
  std::string field;
  std::string encoded;
};

TEST(CsvWriterTest, QuotesFieldsThatNeedIt) {
  const std::vector<QuotingCase> cases = {
      {"empty field is never quoted", "", ""},
      {"plain text", "abc", "abc"},
      {"backslash full stop", "\\.", "\"\\.\""},
      {"backslash full stop and more", "\\.x", "\\.x"},
      {"full stop backslash", ".\\", ".\\"},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "a\"b", "\"a\"\"b\""},
      {"only a quote", "\"", "\"\"\"\""},
      {"CR unchanged", "a\rb", "\"a\rb\""},
      {"LF unchanged", "a\nb", "\"a\nb\""},
      {"CR LF unchanged", "a\r\nb\n", "\"a\r\nb\n\""},
      {"leading blank", " a", "\" a\""},
      {"only a blank", " ", "\" \""},
      {"leading tab", "\ta", "\"\ta\""},
      {"leading VT", "\va", "\"\va\""},
      {"leading FF", "\fa", "\"\fa\""},
      {"trailing blank", "a ", "a "},
      {"tab inside", "a\tb", "a\tb"},
      {"leading U+0085", "\xC2\x85x", "\"\xC2\x85x\""},
      {"leading U+00A0", "\xC2\xA0x", "\"\xC2\xA0x\""},
      {"leading U+1680", "\xE1\x9A\x80x", "\"\xE1\x9A\x80x\""},
      {"leading U+2000", "\xE2\x80\x80x", "\"\xE2\x80\x80x\""},
      {"leading U+200A", "\xE2\x80\x8Ax", "\"\xE2\x80\x8Ax\""},
      {"leading U+2028", "\xE2\x80\xA8x", "\"\xE2\x80\xA8x\""},
      {"leading U+2029", "\xE2\x80\xA9x", "\"\xE2\x80\xA9x\""},
      {"leading U+202F", "\xE2\x80\xAFx", "\"\xE2\x80\xAFx\""},
      {"leading U+205F", "\xE2\x81\x9Fx", "\"\xE2\x81\x9Fx\""},
      {"leading U+3000", "\xE3\x80\x80x", "\"\xE3\x80\x80x\""},
      {"U+00A0 not first", "x\xC2\xA0", "x\xC2\xA0"},
      {"leading U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"leading U+180E is not white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"leading U+FEFF is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"leading U+001F is not white space", "\x1Fx", "\x1Fx"},
      {"leading U+00E9", "\xC3\xA9", "\xC3\xA9"},
      {"lone byte A0 is no lead byte", "\xA0x", "\xA0x"},
      {"lone byte 85 is no lead byte", "\x85x", "\x85x"},
      {"C2 alone", "\xC2", "\xC2"},
      {"C2 before a blank", "\xC2 ", "\xC2 "},
      {"overlong blank", "\xC0\xA0x", "\xC0\xA0x"},
      {"overlong U+00A0", "\xE0\x82\xA0x", "\xE0\x82\xA0x"},
      {"U+3000 cut short", "\xE3\x80", "\xE3\x80"},
      {"U+3000 cut short before a blank", "\xE3\x80 ", "\xE3\x80 "},
      {"U+2000 with a bad last byte", "\xE2\x80\x20x", "\xE2\x80\x20x"},
      {"invalid lead byte", "\xFF x", "\xFF x"},
  };
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldNeedsQuotes(c.field), c.encoded != c.field);
    std::string out = "kept:";
    AppendCsvRow(&out, {c.field, "x", "", c.field});
    EXPECT_EQ(out, "kept:" + c.encoded + ",x,," + c.encoded + "\n");
  }
}

struct RowShapeCase {
  const char* name;
  Fields fields;
  std::string encoded;
};

TEST(CsvWriterTest, JoinsFieldsWithCommasAndEndsRowsWithLf) {
  const std::vector<RowShapeCase> cases = {
      {"header",
       {"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"},
       "Pass ID,Successful Invalidate,Invalidate Date,Error\n"},
      {"success row ends in a comma",
       {"abcdefghijklmn", "Yes", "2024-05-01T10:00:00+02:00", ""},
       "abcdefghijklmn,Yes,2024-05-01T10:00:00+02:00,\n"},
      {"failure row has two adjacent commas",
       {"abcdefghijklmn", "No", "", "404 Not Found: Record is not found"},
       "abcdefghijklmn,No,,404 Not Found: Record is not found\n"},
      {"error text with comma, quote and line break",
       {" id", "No", "", "bad \"x\",\nretry"},
       "\" id\",No,,\"bad \"\"x\"\",\nretry\"\n"},
      {"all fields empty", {"", "", "", ""}, ",,,\n"},
      {"one field", {"a"}, "a\n"},
      {"one empty field", {""}, "\n"},
      {"no fields", {}, "\n"},
  };
  for (const RowShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    CsvWriter writer(file.fd());
    WriteFields(&writer, c.fields);
    writer.Flush();
    EXPECT_EQ(file.Content(), c.encoded);
  }
}

std::string Encode(const Fields& f) {
  std::string out;
  switch (f.size()) {
    case 1:
      AppendCsvRow(&out, {f[0]});
      break;
    case 4:
      AppendCsvRow(&out, {f[0], f[1], f[2], f[3]});
      break;
    default:
      ADD_FAILURE() << "unexpected field count";
  }
  return out;
}

// Whatever the row sizes, the file only ever holds whole rows, the writer
// never holds back more than its buffer, and it writes only when the next
// row would not fit beside the rows it holds.
TEST(CsvWriterTest, FileHoldsOnlyWholeRowsBeforeFlush) {
  std::mt19937 random(7);
  std::vector<Fields> rows;
  for (int i = 0; i < 300; ++i) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 400)(random);
    rows.push_back({"id" + std::to_string(i), "No", "", std::string(length, i % 7 ? 'e' : '"')});
  }
  TempFile file;
  CsvWriter writer(file.fd());
  std::string all;  // every row handed to the writer so far
  std::vector<std::size_t> row_ends = {0};
  std::size_t written = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string encoded = Encode(rows[i]);
    const std::size_t held_before = all.size() - written;
    WriteFields(&writer, rows[i]);
    all += encoded;
    row_ends.push_back(all.size());

    const std::string content = file.Content();
    ASSERT_EQ(content, all.substr(0, content.size()));
    EXPECT_NE(std::find(row_ends.begin(), row_ends.end(), content.size()), row_ends.end())
        << "the file ends inside a row";
    EXPECT_LE(all.size() - content.size(), CsvWriter::kBufferSize);
    if (content.size() != written) {
      EXPECT_GT(held_before + encoded.size(), CsvWriter::kBufferSize) << "written too early";
    }
    written = content.size();
  }
  writer.Flush();
  EXPECT_EQ(file.Content(), all);
}

TEST(CsvWriterTest, RowsAgainstTheBufferSize) {
  const std::string fits(CsvWriter::kBufferSize - 1, 'f');  // with its LF, a full buffer
  const std::string too_long(CsvWriter::kBufferSize, 't');  // with its LF, one byte over
  struct Case {
    const char* name;
    std::vector<Fields> rows;
    std::size_t rowsInFileBeforeFlush;
  };
  const std::vector<Case> cases = {
      {"row filling the buffer exactly stays buffered", {{fits}}, 0},
      {"row one byte over goes out at once", {{too_long}}, 1},
      {"long row follows the rows held before it", {{"a"}, {too_long}, {"b"}}, 2},
      {"row that does not fit pushes out the rows before it", {{"a"}, {fits}, {"b"}}, 2},
      {"small rows fill the buffer exactly",
       {{std::string(2047, 's')}, {std::string(2047, 's')}},
       0},
      {"one more byte than fits", {{std::string(2047, 's')}, {std::string(2048, 's')}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    CsvWriter writer(file.fd());
    std::string all;
    std::string expected_before_flush;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      WriteFields(&writer, c.rows[i]);
      all += c.rows[i][0] + "\n";
      if (i + 1 == c.rowsInFileBeforeFlush) expected_before_flush = all;
    }
    EXPECT_EQ(file.Content(), expected_before_flush);
    writer.Flush();
    EXPECT_EQ(file.Content(), all);
  }
}

// Write failures are given up silently, without looping on the failure.
// A descriptor that takes no write at all (a directory opened for reading):
// the failure is seen at the first write, and every row, the one longer than
// the buffer included, is handed back whole and in order.
TEST(CsvWriterTest, RowsThatCannotBeWrittenAreHandedBack) {
  const std::string dir = testing::TempDir();
  const int fd = open(dir.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  CsvWriter writer(fd);
  const std::string longField(3 * CsvWriter::kBufferSize, 'x');
  writer.WriteRow({"a", longField});
  writer.WriteRow({"b"});
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.error(), EBADF);
  EXPECT_EQ(writer.unwrittenRows(), 2u);
  EXPECT_EQ(writer.rowsInFile(), 0u);
  EXPECT_EQ(writer.TakeUnwritten(), "a," + longField + "\nb\n");
  EXPECT_EQ(writer.TakeUnwritten(), "");  // each row is handed back once
  close(fd);
}

// Writes `rows` through a CsvWriter into a pipe from a thread of its own and
// reads them back with a CsvReader.
std::vector<Fields> RoundTrip(const std::vector<Fields>& rows) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::thread writer_thread([&rows, fd = fds[1]] {
    CsvWriter writer(fd);
    for (const Fields& row : rows) WriteFields(&writer, row);
    writer.Flush();
    close(fd);
  });
  std::vector<Fields> read;
  CsvReader reader(fds[0], "pipe");
  CsvRow row;
  CsvReader::Status status;
  while ((status = reader.Next(&row)) == CsvReader::Status::kRow) {
    EXPECT_FALSE(row.faulty) << "row " << read.size();
    read.push_back(row.fields);
  }
  EXPECT_EQ(status, CsvReader::Status::kEnd) << reader.error();
  writer_thread.join();
  close(fds[0]);
  return read;
}

TEST(CsvWriterTest, RowsReadBackUnchanged) {
  const std::string long_quoted = std::string(5000, 'q') + "\"," + std::string(5000, '\n');
  const std::vector<Fields> rows = {
      {"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"},
      {"plain", "Yes", "2024-05-01T10:00:00Z", ""},
      {"a,b", "say \"hi\"", "", "line\nbreak"},
      {"lone\rCR", "CR at the end\r", "\rCR first", "CR\r\rCR"},
      {" leading", "trailing ", "\tx", "\xC2\xA0nbsp"},
      {"\\.", "\\.x", "\"", "\"\""},
      {"", "", "", ""},
      {"\xFF\xFE", "\xC2", "\xE3\x80", "\xC3\xA9\xC3\xA9"},
      {"\n", "\r", ",", "\n\n"},
      {long_quoted, "x", std::string(9000, 'l'), long_quoted},
      {"last"},
  };
  EXPECT_EQ(RoundTrip(rows), rows);
}

// What the writer writes does not always read back as it was: the reader
// turns CR LF into LF even inside quotes, and a row that encodes to a bare
// line break is a blank line, which the reader skips.
TEST(CsvWriterTest, KnownRowsThatReadBackDifferently) {
  struct Case {
    const char* name;
    std::vector<Fields> written;
    std::vector<Fields> read;
  };
  const std::vector<Case> cases = {
      {"CR LF inside a field reads back as LF", {{"a\r\nb", "x"}}, {{"a\nb", "x"}}},
      {"CR CR LF keeps only the first CR", {{"a\r\r\nb"}}, {{"a\r\nb"}}},
      {"row of one empty field is skipped", {{"a"}, {""}, {"b"}}, {{"a"}, {"b"}}},
      {"row of no fields is skipped", {{"a"}, {}, {"b"}}, {{"a"}, {"b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(c.written), c.read);
  }
}

// Random four-field rows over the bytes that matter to quoting read back
// equal, up to the CR LF rule above.
TEST(CsvWriterTest, RandomRowsReadBack) {
  const std::string alphabet = std::string("ab,\"\r\n \t\\.\xC2\xA0\xE3\x80", 14) + '\0';
  std::mt19937 random(2024);
  std::vector<Fields> written;
  std::vector<Fields> expected;
  for (int i = 0; i < 3000; ++i) {
    Fields row;
    Fields read;
    for (int f = 0; f < 4; ++f) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 8)(random);
      std::string field;
      for (std::size_t k = 0; k < length; ++k) {
        field +=
            alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
      }
      std::string normalised;
      for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\r' && k + 1 < field.size() && field[k + 1] == '\n') continue;
        normalised += field[k];
      }
      row.push_back(field);
      read.push_back(normalised);
    }
    written.push_back(row);
    expected.push_back(read);
  }
  EXPECT_EQ(RoundTrip(written), expected);
}

}  // namespace
}  // namespace tarnwell
