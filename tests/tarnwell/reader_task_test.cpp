// The reading task: which rows become updates, and how they are cut into
// batches and payloads.
#include "reader_task.h"
#include "reading_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarnwell-reader-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How long a test waits for the task's next hand-over before it fails (a
// guard against hanging, not a measurement).
constexpr auto kPatience = std::chrono::seconds(30);

// The task's next payload, or none when the channel closed or the task sent
// nothing for kPatience; then the channel is closed, so that the task ends.
std::optional<ChannelPayload> Next(Channel<ChannelPayload>& channel) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<ChannelPayload> p = channel.ReceiveWithin(kPatience);
  if (!p && std::chrono::steady_clock::now() - start >= kPatience) {
    ADD_FAILURE() << "the reading task sent nothing for " << kPatience.count() << " s";
    channel.Close();
  }
  return p;
}

// Runs the task on `path` and collects what it sends until its last payload
// or the closing of the channel.
std::vector<ChannelPayload> ReadAll(const std::string& path) {
  Channel<ChannelPayload> channel(1);
  std::thread task([&] { readFromCsv(path, channel); });
  std::vector<ChannelPayload> got;
  while (std::optional<ChannelPayload> p = Next(channel)) {
    const bool last = p->DoneReading || p->Error.has_value();
    got.push_back(std::move(*p));
    if (last) break;
  }
  task.join();
  return got;
}

std::string Id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "ID%012d", i);
  return id;
}

// A file with a header and `n` accepted rows.
std::string FileWith(int n) {
  std::string content = "Pass ID,Name\n";
  for (int i = 0; i < n; ++i) content += Id(i) + ",x\n";
  return content;
}

// Batch sizes of each payload, and whether it was the last.
struct Shape {
  std::vector<std::size_t> batches;
  std::int64_t total;
  bool done;
  friend bool operator==(const Shape&, const Shape&) = default;
};

std::vector<Shape> ShapeOf(const std::vector<ChannelPayload>& payloads) {
  std::vector<Shape> out;
  for (const ChannelPayload& p : payloads) {
    Shape s{{}, p.TotalPassRecordsRead, p.DoneReading};
    for (const velrin::BatchUpdatePayload& b : p.Batches) s.batches.push_back(b.Passes.size());
    out.push_back(s);
  }
  return out;
}

std::vector<std::size_t> Repeat(std::size_t value, std::size_t times,
                                std::vector<std::size_t> then = {}) {
  std::vector<std::size_t> out(times, value);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

TEST(ReadFromCsv, BatchAndPayloadBoundaries) {
  struct Case {
    int rows;
    std::vector<Shape> shape;
  };
  const std::vector<Case> cases = {
      {0, {{{}, 0, true}}},
      {1, {{{1}, 1, true}}},
      {25, {{{25}, 25, true}}},
      {26, {{{25, 1}, 26, true}}},
      {249, {{Repeat(25, 9, {24}), 249, true}}},
      {250, {{Repeat(25, 10), 250, false}, {{}, 250, true}}},
      {251, {{Repeat(25, 10), 250, false}, {{1}, 251, true}}},
      {500, {{Repeat(25, 10), 250, false}, {Repeat(25, 10), 500, false}, {{}, 500, true}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    const std::vector<ChannelPayload> got = ReadAll(dir.Write("in.csv", FileWith(c.rows)));
    EXPECT_EQ(ShapeOf(got), c.shape);

    // Every update is the row's id, marked invalid and nothing else, in file order.
    int next = 0;
    for (const ChannelPayload& p : got) {
      EXPECT_FALSE(p.Error);
      for (const velrin::BatchUpdatePayload& b : p.Batches) {
        for (const velrin::PassUpdateInput& u : b.Passes) {
          velrin::PassUpdateInput expected;
          expected.Id = Id(next++);
          expected.IsInvalid = true;
          EXPECT_EQ(u, expected);
        }
      }
    }
    EXPECT_EQ(next, c.rows);
  }
}

TEST(ReadFromCsv, WhichRowsBecomeUpdates) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;
  };
  const std::string id = "ABCDEFGHIJKLMN";  // 14 bytes
  const std::vector<Case> cases = {
      {"header dropped even when it is an id", id + "\n" + id + "\n", {id}},
      {"blank lines before the header do not count", "\n\r\n\nheader\n" + id + "\n", {id}},
      {"CR LF line ends", "h\r\n" + id + "\r\n" + id + ",x\r\n", {id, id}},
      {"last row without a line break", "h\n" + id, {id}},
      {"a blank in front makes 15 bytes", "h\n " + id + "\n", {}},
      {"13 bytes", "h\n" + id.substr(1) + "\n", {}},
      {"quoted field measured without quotes", "h\n\"" + id + "\",x\n", {id}},
      {"seven two-byte characters",
       "h\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n",
       {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
      {"more and fewer fields than the header",
       "a,b,c\n" + id + "\n" + id + ",1,2,3,4\n",
       {id, id}},
      {"stray quote in the first field", "h\nABCDEFG\"IJKLMN\n" + id + "\n", {id}},
      {"faulty later field keeps the first", "h\n" + id + ",a\"b\n", {id}},
      {"same id twice", "h\n" + id + "\n" + id + "\n", {id, id}},
      {"quoted id with a line break", "h\n\"ABCDEF\nHIJKLMN\"\n", {"ABCDEF\nHIJKLMN"}},
      {"unclosed quote takes the rest", "h\n" + id + "\n\"" + id + "\n" + id + "\n", {id}},
      {"empty file", "", {}},
      {"header only", "h\n", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChannelPayload> got = ReadAll(dir.Write("in.csv", c.content));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].DoneReading);
    std::vector<std::string> ids;
    for (const auto& b : got[0].Batches) {
      for (const auto& u : b.Passes) ids.push_back(*u.Id);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(got[0].TotalPassRecordsRead, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST(ReadFromCsv, SkippedRowsDoNotShiftBatches) {
  std::string content = "h\n";
  for (int i = 0; i < 60; ++i) {
    content += Id(i) + "\n";
    if (i % 25 == 24) content += "skipped\n,\n\"\"\n";  // right after a batch fills
  }
  TempDir dir;
  EXPECT_EQ(ShapeOf(ReadAll(dir.Write("in.csv", content))),
            (std::vector<Shape>{{{25, 25, 10}, 60, true}}));
}

TEST(ReadFromCsv, FailuresAreReportedOnceAndCloseTheChannel) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::string unreadable = dir.Write("secret.csv", "h\n");
  ::chmod(unreadable.c_str(), 0);
  std::vector<Case> cases = {
      {"missing file", dir.path() + "/none.csv",
       "open " + dir.path() + "/none.csv: no such file or directory"},
      {"directory", dir.path(), "read " + dir.path() + ": is a directory"},
  };
  if (::geteuid() != 0) {  // root may read anything
    cases.push_back({"no permission", unreadable, "open " + unreadable + ": permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<ChannelPayload> channel(1);
    std::thread task([&] { readFromCsv(c.path, channel); });
    std::optional<ChannelPayload> failure = Next(channel);
    const bool closed = !Next(channel);
    task.join();  // before any assertion can leave the test
    EXPECT_TRUE(closed);
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->Error);
    EXPECT_EQ(failure->Error->message, c.message);
    EXPECT_TRUE(failure->Batches.empty());
    EXPECT_EQ(failure->TotalPassRecordsRead, 0);
    EXPECT_FALSE(failure->DoneReading);
  }
}

// The working directory of the test, for the time a test needs another.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) before_ = buffer;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  }
  ~InDirectory() { [[maybe_unused]] const int rc = ::chdir(before_.c_str()); }

 private:
  std::string before_;
};

// Once the queue is closed (the run stopped), the task makes no more
// payloads: it adds what it holds and the rest of the input, in input order,
// to the list of what remains that it is handed, and hands it back.
TEST(ReadFromCsv, ClosedQueueStopsBatchingAndListsTheRest) {
  TempDir dir;
  std::string csv = "id\n";
  for (int i = 0; i < 1000; ++i) {
    csv += Id(i) + "\n";
    if (i == 600) csv += "not-a-pass\n";
  }
  const std::string path = dir.Write("in.csv", csv);
  InDirectory in(dir.path());

  Channel<ChannelPayload> channel(1);
  RestOfInput rest;
  std::thread task([&] { readFromCsv(path, channel, nullptr, &rest); });
  std::optional<ChannelPayload> first = Next(channel);
  channel.Close();
  // What the queue still holds is the dispatcher's to list; the task lists
  // from the first payload it could not send.
  std::vector<std::string> listed;
  while (std::optional<ChannelPayload> queued = channel.TryReceive()) {
    for (const auto& batch : queued->Batches) {
      for (const auto& pass : batch.Passes) listed.push_back(*pass.Id);
    }
  }
  std::string error;
  std::unique_ptr<RemainingList> list = RemainingList::Create(&error);
  ASSERT_NE(list, nullptr) << error;
  const std::size_t before = listed.size();
  for (const std::string& id : listed) list->Add(id);
  // The task has the list until it has added the rest of the input.
  rest.AddTo(list);
  task.join();

  ASSERT_TRUE(first);
  EXPECT_EQ(first->TotalPassRecordsRead, 250);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count(), 750u);
  ASSERT_FALSE(list->Commit());
  std::ifstream file(dir.path() + "/remaining.csv");
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(line, "Pass ID");
  for (int i = 250; i < 1000; ++i) {
    ASSERT_TRUE(std::getline(file, line)) << i << " of " << before << " listed from the queue";
    EXPECT_EQ(line, Id(i));
  }
  EXPECT_FALSE(std::getline(file, line)) << line;
}

// The run's reading thread is joined when the run ends, also when its input
// is a pipe that makes it wait: in the open (no writer yet), or in a read (a
// writer that sends nothing more).
TEST(ReadingThreadTest, IsJoinedWhileItsInputMakesItWait) {
  TempDir dir;
  const std::string fifo = dir.path() + "/in.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "waiting in a read" : "waiting in the open");
    int fd = -1;
    Channel<ChannelPayload> channel(1);
    RestOfInput rest;
    std::atomic<int> startedWith{-1};
    {
      ReadingThread reader;
      ASSERT_FALSE(reader.Start(
          fifo, channel, [&startedWith](bool ok) { startedWith.store(ok); }, rest));
      if (writer) {
        fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the reader's open
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "id\n", 3), 3);
        // The header is read: the task now waits for the next row.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (startedWith.load() < 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(startedWith.load(), 1);
      }
    }  // joined here
    // The task ended without a payload of passes.
    std::optional<ChannelPayload> left = channel.TryReceive();
    EXPECT_TRUE(!left || left->Batches.empty());
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace tarnwell
