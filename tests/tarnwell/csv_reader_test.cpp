// Tests of the streaming CSV reader: the row and field rules, buffer
// boundaries, memory bounds and read failures.
#include "csv_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

// Test-side copy of one read row, holding the kept fields and the faulty mark; the defaulted ==
// compares both, so Faulty({"a"}) matches only a faulty row whose one kept field is "a".
struct Row {
  std::vector<std::string> fields;
  bool faulty = false;

  bool operator==(const Row&) const = default;
};

// gtest finds this overload by argument-dependent lookup for failure messages; each field goes
// through PrintToString, so CR, NUL and bytes that are not UTF-8 show escaped instead of breaking
// the output.
void PrintTo(const Row& row, std::ostream* os) {
  *os << (row.faulty ? "faulty{" : "{");
  for (std::size_t i = 0; i < row.fields.size(); ++i) {
    *os << (i ? ", " : "") << testing::PrintToString(row.fields[i]);
  }
  *os << "}";
}

Row Ok(std::vector<std::string> fields) { return Row{std::move(fields), false}; }
Row Faulty(std::vector<std::string> fields) { return Row{std::move(fields), true}; }

// A file in the test's temporary directory, removed again at the end.
class TempFile {
 public:
  // mkstemp rewrites the six X's in place inside path_'s buffer, so path_ names the created file
  // afterwards; on failure the test is marked failed but the object still exists with the template
  // as its path.
  explicit TempFile(const std::string& content) {
    path_ = testing::TempDir() + "csv_reader_test_XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    // The whole content is written in one call, and a short write counts as a test failure rather
    // than being retried.
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Each call opens a fresh descriptor positioned at offset 0, independent of the one used for
  // writing; the caller must close it.
  int OpenForReading() const { return open(path_.c_str(), O_RDONLY); }
  // Opens with O_APPEND so the bytes land after what the reader has already consumed; EndIsFinal
  // uses this to add input after the reader reported the end.
  void Append(const std::string& more) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  }

 private:
  std::string path_;
};

// Feeds `content` into a pipe from a thread of its own. With `byte_by_byte` it
// writes one byte at a time and waits until the reader has taken it before
// writing the next, so every read returns a single byte and every position
// of the input is a buffer boundary.
class PipeFeeder {
 public:
  // read_fd_ is set before the writer thread starts, because the bytewise loop polls it with
  // FIONREAD.
  PipeFeeder(std::string content, bool byte_by_byte) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    read_fd_ = fds[0];
    const int write_fd = fds[1];
    writer_ = std::thread([this, write_fd, content = std::move(content), byte_by_byte] {
      if (!byte_by_byte) {
        std::string_view rest = content;
        while (!rest.empty()) {
          const ssize_t n = write(write_fd, rest.data(), rest.size());
          // In bulk mode a write blocks while the pipe is full and resumes as the reader drains
          // it; a failed or zero write ends feeding early.
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      } else {
        for (char c : content) {
          // stop_ is checked before each byte so the destructor can cut the feed short even when
          // the reader stopped taking bytes.
          if (stop_ || write(write_fd, &c, 1) != 1) break;
          int pending = 1;
          // Spins until FIONREAD reports no unread bytes, so the next byte is written only after
          // the reader consumed this one and each read returns exactly one byte.
          while (!stop_ && ioctl(read_fd_, FIONREAD, &pending) == 0 && pending > 0) {
            std::this_thread::yield();
          }
        }
      }
      // Closing the write end is what makes the reader's read return 0, the end of input.
      close(write_fd);
    });
  }
  // Order matters: stop_ first ends the bytewise wait, the drain then unblocks a bulk writer on a
  // full pipe and runs until read returns 0 once the writer closed its end, and only then is the
  // thread joined.
  ~PipeFeeder() {
    // Take whatever the reader left, so the writer cannot be stuck on a full pipe.
    stop_ = true;
    char sink[4096];
    while (read_fd_ >= 0 && read(read_fd_, sink, sizeof sink) > 0) {
    }
    if (writer_.joinable()) writer_.join();
    close(read_fd_);
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  // The descriptor is lent out; the feeder closes it in its destructor.
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread writer_;
};

// Reads rows until the end of the input, checking that `sizes` matches what
// was kept (no bounds are set here). Stops early on a read error or on far
// more rows than expected, so a reader that never ends fails instead of hanging.
std::vector<Row> ReadAll(CsvReader* reader, std::size_t expected_rows) {
  std::vector<Row> rows;
  // One CsvRow is reused across calls, so these checks also catch a Next that leaves fields from
  // the previous row behind.
  CsvRow row;
  for (;;) {
    const CsvReader::Status status = reader->Next(&row);
    if (status == CsvReader::Status::kEnd) break;
    if (status == CsvReader::Status::kReadError) {
      ADD_FAILURE() << "read error: " << reader->error();
      break;
    }
    // sizes holds each field's full byte count as read; with default options nothing is cut, so
    // every size must equal the kept field's length.
    EXPECT_EQ(row.sizes.size(), row.fields.size());
    for (std::size_t i = 0; i < row.fields.size() && i < row.sizes.size(); ++i) {
      EXPECT_EQ(row.sizes[i], row.fields[i].size());
    }
    rows.push_back(Row{row.fields, row.faulty});
    // Ten rows of slack over the expected count still shows the extra rows in the failure, yet a
    // reader that never reports the end stops here instead of looping.
    if (rows.size() > expected_rows + 10) {
      ADD_FAILURE() << "too many rows";
      break;
    }
  }
  return rows;
}

enum class Feed { kFile, kPipeByteByByte };

// The reader borrows the descriptor in both paths; in the pipe path the feeder is declared first,
// so the reader is destroyed before the feeder drains and joins its thread.
std::vector<Row> ReadThrough(Feed feed, const std::string& input, std::size_t expected_rows) {
  if (feed == Feed::kFile) {
    TempFile file(input);
    const int fd = file.OpenForReading();
    CsvReader reader(fd, file.path());
    std::vector<Row> rows = ReadAll(&reader, expected_rows);
    close(fd);
    return rows;
  }
  PipeFeeder feeder(input, /*byte_by_byte=*/true);
  CsvReader reader(feeder.fd(), "pipe");
  return ReadAll(&reader, expected_rows);
}

struct RowsCase {
  const char* name;
  std::string input;
  std::vector<Row> rows;
};

// Built once on first use and shared by every later call.
const std::vector<RowsCase>& RowsCases() {
  static const std::vector<RowsCase> cases = {
      // Line ends.
      {"empty input", "", {}},
      {"one field without line break", "a", {Ok({"a"})}},
      {"LF ends rows", "a,b\nc,d\n", {Ok({"a", "b"}), Ok({"c", "d"})}},
      {"CR LF ends rows", "a,b\r\nc,d\r\n", {Ok({"a", "b"}), Ok({"c", "d"})}},
      {"mixed line ends", "a\r\nb\nc\r\n", {Ok({"a"}), Ok({"b"}), Ok({"c"})}},
      {"last row without line break", "a\nb,c", {Ok({"a"}), Ok({"b", "c"})}},
      {"CR as the last byte is dropped", "a,b\r", {Ok({"a", "b"})}},
      {"input of only a CR", "\r", {}},
      {"CR after the last LF is dropped", "a\n\r", {Ok({"a"})}},
      {"CR before CR LF is data", "a\r\r\n", {Ok({"a\r"})}},
      {"CR before a final CR is data", "a\r\r", {Ok({"a\r"})}},
      {"lone CR inside a row is data", "a\rb,\rc\r\n", {Ok({"a\rb", "\rc"})}},
      {"line of one CR then LF is blank", "a\n\r\nb", {Ok({"a"}), Ok({"b"})}},
      {"line of two CRs then LF is a row", "\r\r\n", {Ok({"\r"})}},
      // Blank lines.
      {"blank lines before the first row", "\n\r\n\nh\nr\n", {Ok({"h"}), Ok({"r"})}},
      {"blank lines between rows", "a\n\n\r\n\nb\n", {Ok({"a"}), Ok({"b"})}},
      {"blank lines at the end", "a\n\n\r\n", {Ok({"a"})}},
      {"only blank lines", "\n\r\n\n", {}},
      {"line of blanks is a row", " \n\t\n", {Ok({" "}), Ok({"\t"})}},
      {"line of two quotes is one empty field", "\"\"\n", {Ok({""})}},
      {"line of a comma is two empty fields", ",\n", {Ok({"", ""})}},
      // Fields.
      {"no trimming", " a ,\tb\t, \n", {Ok({" a ", "\tb\t", " "})}},
      {"empty fields", "a,,b,\n,x", {Ok({"a", "", "b", ""}), Ok({"", "x"})}},
      {"trailing comma at the end of input", "a,", {Ok({"a", ""})}},
      {"comma is the only separator", "a;b\tc|d\n", {Ok({"a;b\tc|d"})}},
      {"rows with different field counts",
       "h1,h2\na\nb,c,d\n",
       {Ok({"h1", "h2"}), Ok({"a"}), Ok({"b", "c", "d"})}},
      {"byte order mark is kept", "\xEF\xBB\xBFid\n", {Ok({"\xEF\xBB\xBFid"})}},
      // Seven two-byte characters: a 14-byte field.
      {"two-byte characters counted in bytes",
       "h\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,x\n",
       {Ok({"h"}), Ok({"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "x"})}},
      {"bytes that are not UTF-8 are kept", "\xFF\xFE,\x80\n", {Ok({"\xFF\xFE", "\x80"})}},
      {"NUL byte is data", std::string("a\0b\n", 4), {Ok({std::string("a\0b", 3)})}},
      // Quoted fields.
      {"quoted field with a comma", "\"a,b\",c\n", {Ok({"a,b", "c"})}},
      {"doubled quotes", "\"say \"\"hi\"\"\"\n", {Ok({"say \"hi\""})}},
      {"field of one quote", "\"\"\"\"", {Ok({"\""})}},
      {"quoted empty fields", "\"\",\"\"\n", {Ok({"", ""})}},
      {"quoted field is measured without quotes", "\"12345678901234\"\n", {Ok({"12345678901234"})}},
      {"quoted field with LF", "\"a\nb\",c\nd\n", {Ok({"a\nb", "c"}), Ok({"d"})}},
      {"quoted CR LF becomes LF", "\"a\r\nb\"\r\n", {Ok({"a\nb"})}},
      {"quoted lone CR is kept", "\"a\rb\r\"\n", {Ok({"a\rb\r"})}},
      {"quoted CR CR LF keeps one CR", "\"a\r\r\nb\"", {Ok({"a\r\nb"})}},
      {"quoted blank lines are data", "\"\n\r\n\n\"\nx", {Ok({"\n\n\n"}), Ok({"x"})}},
      {"quoted field then CR LF", "\"a\"\r\nb\n", {Ok({"a"}), Ok({"b"})}},
      {"quoted field at the end of input", "x,\"a\"", {Ok({"x", "a"})}},
      {"quoted field then a final CR", "\"a\"\r", {Ok({"a"})}},
      {"quoted leading blank kept", "\" a\",b\n", {Ok({" a", "b"})}},
      {"quote after the first byte is faulty, not quoting", "a\"b\"\n", {Faulty({})}},
      // Faulty rows.
      {"bare quote in a later field", "a,b\"c,d\nnext\n", {Faulty({"a"}), Ok({"next"})}},
      {"blank then quote in the first field", " \"abc\",x\nn\n", {Faulty({}), Ok({"n"})}},
      {"bare quote at the end of the line", "a,b\"\nc\n", {Faulty({"a"}), Ok({"c"})}},
      {"faulty row without line break", "a\"b", {Faulty({})}},
      {"faulty row with CR LF", "x\"\r\ny\r\n", {Faulty({}), Ok({"y"})}},
      {"blank line after a faulty row is skipped", "x\"\n\n\r\ny\n", {Faulty({}), Ok({"y"})}},
      {"text after the closing quote", "a,\"b\"c,d\nn\n", {Faulty({"a"}), Ok({"n"})}},
      {"blank after the closing quote", "\"b\" ,c\nn", {Faulty({}), Ok({"n"})}},
      {"lone CR after the closing quote", "\"b\"\rx\nn\n", {Faulty({}), Ok({"n"})}},
      {"CR CR LF after the closing quote", "\"b\"\r\r\nn\n", {Faulty({}), Ok({"n"})}},
      {"quote after the closing quote's gap", "\"a\" \"b\"\nn\n", {Faulty({}), Ok({"n"})}},
      {"dropped rest of line opens no quote", "a\"b,\"c\nd,\"e\"\n", {Faulty({}), Ok({"d", "e"})}},
      {"fault on a continued line drops only that line",
       "x,\"a\nb\"y,c\nn\n",
       {Faulty({"x"}), Ok({"n"})}},
      {"unclosed quote takes in the rest", "a\nb,\"c\nd,e\n\n\"\"f\n", {Ok({"a"}), Faulty({"b"})}},
      {"unclosed quote in the first field", "\"abc", {Faulty({})}},
      {"unclosed quote ending in CR", "h\n\"abc\r", {Ok({"h"}), Faulty({})}},
      {"unclosed quote after a doubled quote", "\"ab\"\"", {Faulty({})}},
      {"lone opening quote at the end", "a,\"", {Faulty({"a"})}},
  };
  return cases;
}

// Each case runs through a regular file, which is read in large chunks, and through the bytewise
// pipe, where every position is a read boundary, so a result that depends on where reads split
// fails one of the two.
TEST(CsvReaderTest, ReadsRowsByTheRules) {
  for (const RowsCase& c : RowsCases()) {
    for (Feed feed : {Feed::kFile, Feed::kPipeByteByByte}) {
      SCOPED_TRACE(std::string(c.name) + (feed == Feed::kFile ? " (file)" : " (pipe, bytewise)"));
      EXPECT_EQ(ReadThrough(feed, c.input, c.rows.size()), c.rows);
    }
  }
}

// Rows far longer than the buffer, with CR LF, quotes and separators placed
// right at the 4096-byte boundaries of a regular file's reads.
TEST(CsvReaderTest, RowsLongerThanTheBuffer) {
  // With kBufferSize 4096, x4095 + "\r\ny" puts the 4095 x's at offsets 0..4094, the CR at 4095 as
  // the last byte of the first read and the LF as the first byte of the second.
  constexpr std::size_t kBuffer = CsvReader::kBufferSize;
  struct Case {
    const char* name;
    std::string input;
    std::vector<Row> rows;
  };
  const std::string x4095(kBuffer - 1, 'x');
  const std::string x4094(kBuffer - 2, 'x');
  const std::string x4093(kBuffer - 3, 'x');
  // Three buffers plus 17 bytes, so each such field spans four reads and ends away from a
  // boundary.
  const std::string big(3 * kBuffer + 17, 'b');
  const std::vector<Case> cases = {
      {"CR ends one read, LF starts the next", x4095 + "\r\ny", {Ok({x4095}), Ok({"y"})}},
      {"CR ends one read, data follows", x4095 + "\rz\n", {Ok({x4095 + "\rz"})}},
      {"CR is the last byte of a full read", x4095 + "\r", {Ok({x4095})}},
      {"doubled quote split between reads", "\"" + x4094 + "\"\"z\"\n", {Ok({x4094 + "\"z"})}},
      {"closing quote ends one read", "\"" + x4094 + "\",y\n", {Ok({x4094, "y"})}},
      {"closing quote, CR and LF across reads", "\"" + x4093 + "\"\r\ny", {Ok({x4093}), Ok({"y"})}},
      {"closing quote ends one read, junk next",
       "\"" + x4094 + "\"j,k\nn",
       {Faulty({}), Ok({"n"})}},
      {"CR LF of a blank line split between reads", x4094 + "\n\r\ny", {Ok({x4094}), Ok({"y"})}},
      {"fields spanning several reads",
       big + ",\"" + big + "\r\n" + big + "\"\"\"," + big + "\r\n" + big,
       {Ok({big, big + "\n" + big + "\"", big}), Ok({big})}},
      {"faulty row longer than the buffer", big + "\"" + big + "\nn", {Faulty({}), Ok({"n"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadThrough(Feed::kFile, c.input, c.rows.size()), c.rows);
    // A bulk pipe adds read sizes set by scheduling, putting the boundaries at positions the file
    // reads never hit.
    PipeFeeder feeder(c.input, /*byte_by_byte=*/false);
    CsvReader reader(feeder.fd(), "pipe");
    EXPECT_EQ(ReadAll(&reader, c.rows.size()), c.rows);
  }
}

// fields holds what the bounds let through, sizes the full byte count of every field that was
// kept.
struct BoundedRow {
  std::vector<std::string> fields;
  std::vector<std::size_t> sizes;
  bool faulty = false;
};

// Worked case: "0123""45" unquotes to 0123"45, seven bytes, so with maxFieldBytes 3 the kept field
// is "012" while its size stays 7; a bare quote in a field past maxFields still marks the row
// faulty.
TEST(CsvReaderTest, BoundsKeepOnlyPartsOfRowsButCountAllBytes) {
  const std::string huge(200000, 'h');
  struct Case {
    const char* name;
    CsvReader::Options options;
    std::string input;
    std::vector<BoundedRow> rows;
  };
  const std::vector<Case> cases = {
      {"fields cut to the byte bound",
       {.maxFields = 10, .maxFieldBytes = 3},
       "abcdef,gh,ijk\n\"0123\"\"45\"\n",
       {{{"abc", "gh", "ijk"}, {6, 2, 3}, false}, {{"012"}, {7}, false}}},
      {"fields past the field bound dropped",
       {.maxFields = 2, .maxFieldBytes = 100},
       "a,b,c,d\ne\n",
       {{{"a", "b"}, {1, 1}, false}, {{"e"}, {1}, false}}},
      {"no fields kept at all", {.maxFields = 0, .maxFieldBytes = 100}, "a,b\n", {{{}, {}, false}}},
      {"huge field counted in full",
       {.maxFields = 1, .maxFieldBytes = 14},
       huge + "," + huge + "\nid\n",
       {{{huge.substr(0, 14)}, {huge.size()}, false}, {{"id"}, {2}, false}}},
      {"faulty field past the bound",
       {.maxFields = 1, .maxFieldBytes = 2},
       "abc,d,e\"f\nn\n",
       {{{"ab"}, {3}, true}, {{"n"}, {1}, false}}},
      {"unclosed quote over a huge rest",
       {.maxFields = 1, .maxFieldBytes = 14},
       "a,\"" + huge + "\n" + huge,
       {{{"a"}, {1}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.input);
    const int fd = file.OpenForReading();
    CsvReader reader(fd, file.path(), c.options);
    CsvRow row;
    for (const BoundedRow& want : c.rows) {
      // ASSERT returns from the whole test body, so a wrong status ends all remaining cases, not
      // just this one.
      ASSERT_EQ(reader.Next(&row), CsvReader::Status::kRow);
      EXPECT_EQ(row.fields, want.fields);
      EXPECT_EQ(row.sizes, want.sizes);
      EXPECT_EQ(row.faulty, want.faulty);
    }
    EXPECT_EQ(reader.Next(&row), CsvReader::Status::kEnd);
    close(fd);
  }
}

// Opening a directory read-only succeeds, but read on it fails with EISDIR, which gives a read
// error without any special file.
TEST(CsvReaderTest, ReadFailureIsReportedOnEveryCall) {
  const std::string dir = testing::TempDir();
  const int fd = open(dir.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The name passed here, not the real path, is what the error message has to contain.
  CsvReader reader(fd, "/some/dir");
  CsvRow row;
  // Filled in beforehand so the check below proves Next clears the fields on a read error.
  row.fields = {"stale"};
  // Three calls check that the error is returned again each time rather than turning into kEnd.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(reader.Next(&row), CsvReader::Status::kReadError);
    EXPECT_EQ(reader.error(), "read /some/dir: is a directory");
    EXPECT_TRUE(row.fields.empty());
  }
  close(fd);
}

// The end of the input is final: the reader does not go back to the file
// (which for a terminal would mean waiting for more input).
TEST(CsvReaderTest, EndIsFinal) {
  TempFile file("a\n");
  const int fd = file.OpenForReading();
  CsvReader reader(fd, file.path());
  CsvRow row;
  ASSERT_EQ(reader.Next(&row), CsvReader::Status::kRow);
  ASSERT_EQ(reader.Next(&row), CsvReader::Status::kEnd);
  // A reader that read again after its end would now see "b\n" and return it as a row.
  file.Append("b\n");
  EXPECT_EQ(reader.Next(&row), CsvReader::Status::kEnd);
  // Fields are expected empty after kEnd, so no row is left over from the first call.
  EXPECT_TRUE(row.fields.empty());
  close(fd);
}

}  // namespace
}  // namespace tarnwell
