// libFuzzer target for the CSV reader. Each input is read three times: from a
// file without bounds, from a file with the bounds the reading task uses (one
// field of at most 14 bytes kept), and from a socket that hands it over in
// small pieces, so that reads end inside rows, fields and CR LF pairs. Every
// reading must agree with the rows worked out from the whole input in memory
// by the rules in csv_reader.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "csv_reader.h"
#include "mem_file.h"

namespace tarnwell {
namespace {

using fuzz::Check;

// The options of the reading task, which only ever looks at the first field
// and at whether it is 14 bytes long.
constexpr CsvReader::Options kBounded{.maxFields = 1, .maxFieldBytes = 14};

struct Row {
  std::vector<std::string> fields;
  bool faulty = false;
  bool operator==(const Row&) const = default;
};

// The rows of `input`, from the whole of it at once: first the line breaks
// (CR LF becomes LF, a CR ending the input goes), then rows and fields.
std::vector<Row> ExpectedRows(std::string_view input) {
  std::string text;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 == input.size()) break;
    if (input[i] == '\r' && input[i + 1] == '\n') continue;  // the LF comes next
    text.push_back(input[i]);
  }

  std::vector<Row> rows;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  const auto skip_line = [&] {
    const std::size_t lf = text.find('\n', pos);
    pos = lf == std::string::npos ? n : lf + 1;
  };
  for (;;) {
    while (pos < n && text[pos] == '\n') ++pos;
    if (pos == n) return rows;
    Row row;
    for (;;) {  // one field; pos is its first byte, or n
      std::string field;
      if (pos < n && text[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < n && !closed) {
          if (text[pos] != '"') {
            field.push_back(text[pos++]);
          } else if (pos + 1 < n && text[pos + 1] == '"') {
            field.push_back('"');
            pos += 2;
          } else {
            ++pos;
            closed = true;
          }
        }
        if (!closed) {  // took in the rest of the input
          row.faulty = true;
          rows.push_back(row);
          return rows;
        }
        if (pos < n && text[pos] != ',' && text[pos] != '\n') {
          row.faulty = true;
          skip_line();
          break;
        }
      } else {
        std::size_t end = text.find_first_of(",\n\"", pos);
        if (end == std::string::npos) end = n;
        if (end < n && text[end] == '"') {
          row.faulty = true;
          pos = end;
          skip_line();
          break;
        }
        field = text.substr(pos, end - pos);
        pos = end;
      }
      row.fields.push_back(field);
      if (pos < n && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < n) ++pos;  // the LF ending the row
      break;
    }
    rows.push_back(row);
  }
}

// Reads everything from `fd`, checking each row's own invariants on the way.
std::vector<CsvRow> ReadAll(int fd, const CsvReader::Options& options, std::size_t input_bytes) {
  CsvReader reader(fd, "fuzz input", options);
  std::vector<CsvRow> rows;
  CsvRow row;
  for (;;) {
    const CsvReader::Status status = reader.Next(&row);
    if (status == CsvReader::Status::kEnd) break;
    Check(status == CsvReader::Status::kRow, "reading a memfd never fails");
    // Every row takes at least one byte that is not a line break, so this
    // also bounds the loop.
    Check(rows.size() < input_bytes, "no more rows than input bytes");
    Check(row.sizes.size() == row.fields.size(), "one size per field");
    Check(row.fields.size() <= options.maxFields, "at most maxFields fields");
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
      Check(row.fields[i].size() == std::min(row.sizes[i], options.maxFieldBytes),
            "a field keeps its first min(size, maxFieldBytes) bytes");
    }
    rows.push_back(row);
  }
  Check(reader.Next(&row) == CsvReader::Status::kEnd, "the end is reported again");
  Check(row.fields.empty() && row.sizes.empty() && !row.faulty, "the end leaves no row");
  return rows;
}

// A socket pair of the kind that keeps message boundaries: each read of the
// reading end returns at most one piece as it was sent. All pieces are sent
// up front, which the socket's send buffer allows for up to kMaxPieces small
// ones.
class PieceFeed {
 public:
  static constexpr std::size_t kMaxPieces = 128;
  static constexpr std::size_t kMaxBytes = 8192;

  PieceFeed(std::string_view input, std::size_t piece) {
    Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0, "socketpair works");
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::size_t n = std::min(piece, input.size() - at);
      Check(send(fds_[1], input.data() + at, n, MSG_DONTWAIT) == static_cast<ssize_t>(n),
            "the socket takes every piece");
    }
    Check(shutdown(fds_[1], SHUT_WR) == 0, "shutdown works");
  }
  ~PieceFeed() {
    close(fds_[0]);
    close(fds_[1]);
  }
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<Row> Plain(const std::vector<CsvRow>& rows) {
  std::vector<Row> out;
  for (const CsvRow& row : rows) out.push_back(Row{row.fields, row.faulty});
  return out;
}

}  // namespace
}  // namespace tarnwell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwell::CsvReader;
  using tarnwell::CsvRow;
  static fuzz::MemFile file;
  const std::string input(reinterpret_cast<const char*>(data), size);

  file.Reset(input);
  const std::vector<CsvRow> unbounded = tarnwell::ReadAll(file.fd(), CsvReader::Options{}, size);
  fuzz::Check(tarnwell::Plain(unbounded) == tarnwell::ExpectedRows(input),
              "the rows are those of the whole input read in memory");

  file.Rewind();
  const std::vector<CsvRow> bounded = tarnwell::ReadAll(file.fd(), tarnwell::kBounded, size);
  fuzz::Check(bounded.size() == unbounded.size(), "bounds do not change the rows");
  for (std::size_t r = 0; r < bounded.size(); ++r) {
    const CsvRow& b = bounded[r];
    const CsvRow& u = unbounded[r];
    fuzz::Check(b.faulty == u.faulty, "bounds do not change whether a row is faulty");
    fuzz::Check(b.fields.size() == std::min<std::size_t>(u.fields.size(), 1),
                "bounded rows keep the first field only");
    if (!b.fields.empty()) {
      fuzz::Check(b.sizes[0] == u.sizes[0], "bounds do not change the size of the first field");
      fuzz::Check(b.fields[0] == u.fields[0].substr(0, tarnwell::kBounded.maxFieldBytes),
                  "a bounded field is the start of the unbounded one");
    }
  }

  // Pieces of 1 to 4 bytes as the first byte picks, fewer and larger ones
  // for long inputs; the longest inputs are left to the file readings.
  if (size > 0 && size <= tarnwell::PieceFeed::kMaxBytes) {
    const std::size_t fewest =
        (size + tarnwell::PieceFeed::kMaxPieces - 1) / tarnwell::PieceFeed::kMaxPieces;
    const tarnwell::PieceFeed feed(input, std::max<std::size_t>(1 + data[0] % 4, fewest));
    const std::vector<CsvRow> pieces = tarnwell::ReadAll(feed.fd(), CsvReader::Options{}, size);
    fuzz::Check(tarnwell::Plain(pieces) == tarnwell::Plain(unbounded),
                "where reads end does not change the rows");
  }
  return 0;
}
