// Streaming CSV reader: a byte-at-a-time parser over a 4096-byte read buffer.
//
// The parser works on "logical" bytes, in which CR LF has already become LF
// and a CR at the very end of the input has vanished; every other rule is then
// a plain state machine over those bytes. It never holds more than the current
// row, and with the Options bounds not even all of that.
#include "csv_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_io.h"

namespace tarnwell {

namespace {

// Values of a logical byte that are not bytes.
constexpr int kEndOfInput = -1;
constexpr int kReadFailed = -2;

}  // namespace

CsvReader::CsvReader(int fd, std::string name) : CsvReader(fd, std::move(name), Options{}) {}

CsvReader::CsvReader(int fd, std::string name, Options options)
    : fd_(fd), name_(std::move(name)), options_(options) {}

bool CsvReader::Fill() {
  // Once the input has ended or failed it is not read again, so a terminal
  // is not waited on twice and a failing descriptor is not retried.
  if (eof_ || !error_.empty()) return false;
  for (;;) {
    if (Abandoned()) {
      error_ = "read " + name_ + ": " + DescribeError(EINTR);
      return false;
    }
    const ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n > 0) {
      bytesRead_ += static_cast<std::uint64_t>(n);
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    error_ = "read " + name_ + ": " + DescribeError(err);
    return false;
  }
}

CsvReader::Status CsvReader::Next(CsvRow* row) {
  row->fields.clear();
  row->sizes.clear();
  row->faulty = false;
  if (!error_.empty()) return Status::kReadError;

  auto peek_raw = [this]() -> int {
    if (pos_ == end_ && !Fill()) return error_.empty() ? kEndOfInput : kReadFailed;
    return static_cast<unsigned char>(buffer_[pos_]);
  };
  // The next logical byte: CR LF comes out as LF, a CR that ends the input is
  // dropped, and any other CR is data.
  auto next = [this, &peek_raw]() -> int {
    const int c = peek_raw();
    if (c < 0) return c;
    ++pos_;
    if (c != '\r') return c;
    const int after = peek_raw();
    if (after == '\n') {
      ++pos_;
      return '\n';
    }
    if (after < 0) return after;
    return '\r';
  };

  // The field being read: at most maxFieldBytes of it kept, all of it counted.
  std::string field;
  std::size_t size = 0;
  auto add = [&](int c) {
    if (field.size() < options_.maxFieldBytes) field.push_back(static_cast<char>(c));
    ++size;
  };
  auto add_run = [&](const char* bytes, std::size_t n) {
    if (field.size() < options_.maxFieldBytes) {
      field.append(bytes, std::min(n, options_.maxFieldBytes - field.size()));
    }
    size += n;
  };
  auto finish_field = [&] {
    if (row->fields.size() < options_.maxFields) {
      row->fields.push_back(std::move(field));
      row->sizes.push_back(size);
    }
    field.clear();
    size = 0;
  };
  auto read_failed = [row] {
    row->fields.clear();
    row->sizes.clear();
    row->faulty = false;
    return Status::kReadError;
  };
  // A faulty field: the row keeps the fields before it and the rest of the
  // physical line is skipped, quotes and all.
  auto faulty_row = [&] {
    for (;;) {
      const int c = next();
      if (c == kReadFailed) return read_failed();
      if (c == '\n' || c == kEndOfInput) break;
    }
    row->faulty = true;
    return Status::kRow;
  };

  int c = next();
  while (c == '\n') c = next();  // lines holding only a line break
  if (c == kEndOfInput) return Status::kEnd;
  if (c == kReadFailed) return read_failed();

  // One field per turn; c holds the first logical byte of the field.
  for (;;) {
    if (c == '"') {
      for (;;) {
        c = next();
        if (c == '"') {
          c = next();
          if (c != '"') break;  // the closing quote; c is the byte after it
          add('"');
        } else if (c == kEndOfInput) {
          // Never closed: the field took in the rest of the input.
          row->faulty = true;
          return Status::kRow;
        } else if (c == kReadFailed) {
          return read_failed();
        } else {
          add(c);
        }
      }
      if (c == kReadFailed) return read_failed();
      if (c != ',' && c != '\n' && c != kEndOfInput) return faulty_row();
    } else {
      while (c != ',' && c != '\n' && c != kEndOfInput) {
        if (c == kReadFailed) return read_failed();
        if (c == '"') return faulty_row();
        add(c);
        // The plain bytes that follow are taken from the buffer in one run;
        // only the bytes that mean something go through next().
        std::size_t run = pos_;
        while (run < end_) {
          const char b = buffer_[run];
          if (b == ',' || b == '\n' || b == '\r' || b == '"') break;
          ++run;
        }
        add_run(buffer_ + pos_, run - pos_);
        pos_ = run;
        c = next();
      }
    }
    finish_field();
    if (c != ',') return Status::kRow;
    c = next();
  }
}

}  // namespace tarnwell
