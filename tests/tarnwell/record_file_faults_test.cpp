// The result writer's failure paths, over a file that fails where a test
// says: a short write, an error mid-row, a full disk at the buffer's edge, a
// failed sync with the rows read back or not. Whatever fails, the file holds
// only whole rows, and those rows followed by the ones handed back are every
// row written, in order, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "record_file.h"

namespace tarnwell {
namespace {

// A file in memory that fails as it is told.
class FaultyFile : public RecordFile {
 public:
  struct Faults {
    std::size_t failAtByte = SIZE_MAX;  // writes take bytes up to here, then fail
    int writeError = EIO;
    int failSync = 0;  // the k-th sync fails (1 is the first), or 0
    int syncError = EIO;
    bool readBackFails = false;  // after the failed sync
  };

  explicit FaultyFile(Faults faults) : faults_(faults) {}

  ssize_t Write(const char* data, std::size_t size) override {
    if (content_.size() >= faults_.failAtByte) {
      errno = faults_.writeError;
      return -1;
    }
    // Up to the failing byte the write is taken, short if need be.
    const std::size_t take = std::min(size, faults_.failAtByte - content_.size());
    content_.append(data, take);
    return static_cast<ssize_t>(take);
  }
  int Sync() override {
    if (++syncs_ == faults_.failSync) {
      errno = faults_.syncError;
      return -1;
    }
    return 0;
  }
  ssize_t ReadAt(char* data, std::size_t size, off_t offset) override {
    if (faults_.readBackFails) {
      errno = EIO;
      return -1;
    }
    const auto at = static_cast<std::size_t>(offset);
    if (at >= content_.size()) return 0;
    const std::size_t n = std::min(size, content_.size() - at);
    std::memcpy(data, content_.data() + at, n);
    return static_cast<ssize_t>(n);
  }
  int Truncate(off_t size) override {
    content_.resize(static_cast<std::size_t>(size));
    return 0;
  }

  const std::string& content() const { return content_; }
  int syncs() const { return syncs_; }

 private:
  Faults faults_;
  std::string content_;
  int syncs_ = 0;
};

std::string Row(int i, std::size_t width) {
  std::string id = "ID" + std::to_string(i);
  return id + "," + std::string(width, 'x') + "\n";
}

TEST(RecordFileFaultsTest, EveryRowIsInTheFileOrHandedBack) {
  struct Case {
    const char* name;
    FaultyFile::Faults faults;
    int rows;
    std::size_t width;  // bytes of the second field
    bool syncEachTime;  // Sync() after every tenth row, else Flush()
    int error;          // the writer's error afterwards, or 0
  };
  const std::vector<Case> cases = {
      {"no fault", {}, 500, 40, false, 0},
      {"short write, then EIO mid-row", {.failAtByte = 10'000}, 500, 40, false, EIO},
      {"disk full at the buffer's edge",
       {.failAtByte = CsvWriter::kBufferSize, .writeError = ENOSPC},
       500,
       40,
       false,
       ENOSPC},
      {"file-size limit on the first byte",
       {.failAtByte = 0, .writeError = EFBIG},
       50,
       40,
       false,
       EFBIG},
      {"a row longer than the buffer cut short",
       {.failAtByte = 3 * CsvWriter::kBufferSize},
       20,
       CsvWriter::kBufferSize + 100,
       false,
       EIO},
      {"third sync fails, rows read back", {.failSync = 3}, 200, 40, true, EIO},
      {"third sync fails, read-back fails too",
       {.failSync = 3, .readBackFails = true},
       200,
       40,
       true,
       EIO},
      {"sync not possible (a pipe)", {.failSync = 1, .syncError = EINVAL}, 200, 40, true, 0},
      {"sync not possible (a pipe on macOS)",
       {.failSync = 1, .syncError = ENOTSUP},
       200,
       40,
       true,
       0},
      {"sync not possible (a read-only mount)",
       {.failSync = 1, .syncError = EROFS},
       200,
       40,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFile file(c.faults);
    CsvWriter writer(file);
    std::string all;
    for (int i = 0; i < c.rows; ++i) {
      const std::string row = Row(i, c.width);
      all += row;
      writer.WriteRow({"ID" + std::to_string(i), std::string(c.width, 'x')});
      if (i % 10 == 9) {
        if (c.syncEachTime) {
          writer.Sync();
        } else {
          writer.Flush();
        }
      }
    }
    const bool ok = writer.Sync();
    EXPECT_EQ(ok, c.error == 0);
    EXPECT_EQ(writer.error(), c.error);

    const std::string& inFile = file.content();
    ASSERT_TRUE(inFile.empty() || inFile.back() == '\n') << "the file ends mid-row";
    const std::string handedBack = writer.TakeUnwritten();
    EXPECT_EQ(inFile + handedBack, all);
    const auto lines = [](const std::string& s) {
      return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    };
    EXPECT_EQ(writer.rowsInFile(), lines(inFile));
    EXPECT_EQ(writer.unwrittenRows(), lines(handedBack));
    if (c.error == 0) {
      EXPECT_TRUE(handedBack.empty());
    }
  }
}

// A failed sync cannot tell which rows reached the disk: those since the last
// good sync are read back, cut off the file and handed back.
TEST(RecordFileFaultsTest, FailedSyncHandsBackTheRowsSinceTheLastGoodOne) {
  FaultyFile file({.failSync = 2});
  CsvWriter writer(file);
  writer.WriteRow({"a"});
  ASSERT_TRUE(writer.Sync());
  writer.WriteRow({"b"});
  writer.WriteRow({"c"});
  EXPECT_FALSE(writer.Sync());
  EXPECT_EQ(file.content(), "a\n");
  EXPECT_EQ(writer.TakeUnwritten(), "b\nc\n");
  // Later rows go straight to the caller; the file is not touched again.
  writer.WriteRow({"d"});
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.TakeUnwritten(), "d\n");
  EXPECT_EQ(file.content(), "a\n");
  EXPECT_EQ(file.syncs(), 2);
}

}  // namespace
}  // namespace tarnwell
