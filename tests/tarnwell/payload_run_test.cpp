// RunPayloads, the run past its start, against the loopback fake over
// HTTP/1.1 and HTTP/2, fed by a stand-in for the reading task:
// - a payload goes out only once every batch of the one before has been
//   answered and its rows are in result.csv; every pass gets one row, payload
//   after payload;
// - a refused credential ends the run with the rows of the payload's other
//   batches written and nothing more sent; the refused batch and the payloads
//   never sent are in remaining.csv, in input order;
// - a result.csv that cannot be written takes no payload after the one in
//   flight, and its rows go to standard error;
// - a signal lets the payload in flight finish and write its rows.
// When the run stops early, the stand-in adds the payloads it still holds to
// the list of what remains, as the reading task does for a regular file.
#include "payload_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "channel.h"
#include "reader_task.h"
#include "remaining.h"
#include "result_file.h"
#include "run_settings.h"
#include "service.h"
#include "velrin/fake_fixture.h"
#include "velrin/records.h"

namespace tarnwell {
namespace {

using fake::Reply;
using fake::Request;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long a helper thread waits on the run before it gives up on it.
constexpr auto kPatience = std::chrono::seconds(30);

constexpr char kResultHeader[] = "Pass ID,Successful Invalidate,Invalidate Date,Error";

// An input of `payloads` payloads, each of `batches` batches of `passes`.
struct Input {
  int payloads;
  int batches;
  int passes;

  // "ID", then the payload, the batch and the pass in four digits each.
  static std::string Id(int payload, int batch, int pass) {
    char id[48];  // room for any int, so that no compiler sees a cut
    std::snprintf(id, sizeof id, "ID%04d%04d%04d", payload, batch, pass);
    return id;
  }

  // The payloads as the reading task sends them: the count of passes read
  // cumulative, the last one marked as the end of the input.
  std::vector<ChannelPayload> Payloads() const {
    std::vector<ChannelPayload> out;
    for (int p = 0; p < payloads; ++p) {
      ChannelPayload payload;
      for (int b = 0; b < batches; ++b) {
        velrin::BatchUpdatePayload batch;
        for (int i = 0; i < passes; ++i) {
          velrin::PassUpdateInput update;
          update.Id = Id(p, b, i);
          update.IsInvalid = true;
          batch.Passes.push_back(std::move(update));
        }
        payload.Batches.push_back(std::move(batch));
      }
      payload.TotalPassRecordsRead = std::int64_t{p + 1} * batches * passes;
      payload.DoneReading = p + 1 == payloads;
      out.push_back(std::move(payload));
    }
    return out;
  }

  std::vector<std::string> BatchIds(int payload, int batch) const {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(passes));
    for (int i = 0; i < passes; ++i) ids.push_back(Id(payload, batch, i));
    return ids;
  }

  // The passes of payloads [from, to), in input order.
  std::vector<std::string> Ids(int from, int to) const {
    std::vector<std::string> ids;
    for (int p = from; p < to; ++p) {
      for (int b = 0; b < batches; ++b) {
        for (std::string& id : BatchIds(p, b)) ids.push_back(std::move(id));
      }
    }
    return ids;
  }
};

int PayloadOf(std::string_view id) { return std::stoi(std::string(id.substr(2, 4))); }
int BatchOf(std::string_view id) { return std::stoi(std::string(id.substr(6, 4))); }

// The ids of the updates a request carries: a batch's array, or one update.
std::vector<std::string> IdsIn(const Request& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body);
  std::vector<std::string> ids;
  if (!body.is_array()) return {body.at("id").get<std::string>()};
  for (const nlohmann::json& update : body) ids.push_back(update.at("id").get<std::string>());
  return ids;
}

// The service's answer to a batch that went through: its ids.
Reply Listing(const std::vector<std::string>& ids, milliseconds delay = milliseconds(0)) {
  Reply reply = Reply::Json(200, "OK", nlohmann::json(ids).dump());
  reply.delay = delay;
  return reply;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "no " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A row of result.csv, and where its line ends in the file.
struct Row {
  std::string id, ok, date, error;
  std::size_t end = 0;
};

// The rows after the header row, which is checked. The rows of these runs
// hold no quoted field.
std::vector<Row> RowsOf(const std::string& content) {
  std::vector<Row> rows;
  std::size_t at = 0;
  for (bool header = true; at < content.size(); header = false) {
    const std::size_t lineEnd = content.find('\n', at);
    if (lineEnd == std::string::npos) {
      ADD_FAILURE() << "result.csv ends in a row cut short: " << content.substr(at);
      break;
    }
    const std::string line = content.substr(at, lineEnd - at);
    at = lineEnd + 1;
    if (header) {
      EXPECT_EQ(line, kResultHeader);
      continue;
    }
    std::vector<std::string> fields(1);
    for (const char c : line) {
      if (c == ',' && fields.size() < 4) {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    fields.resize(4);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], at});
  }
  return rows;
}

// The passes remaining.csv lists.
std::vector<std::string> ListedIn(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) {
    ADD_FAILURE() << "no " << path;
    return {};
  }
  EXPECT_EQ(line, "Pass ID");
  std::vector<std::string> ids;
  while (std::getline(in, line)) ids.push_back(line);
  return ids;
}

// Every pass of `ids` has one "Yes" row with a date, and no other pass has a
// row; the rows of each payload come before those of the next.
void ExpectYesRowsFor(const std::vector<Row>& rows, std::vector<std::string> ids) {
  std::vector<std::string> got;
  int payload = 0;
  for (const Row& row : rows) {
    got.push_back(row.id);
    EXPECT_EQ(row.ok, "Yes") << row.id;
    EXPECT_NE(row.date, "") << row.id;
    EXPECT_EQ(row.error, "") << row.id;
    EXPECT_GE(PayloadOf(row.id), payload) << row.id << " comes after a row of a later payload";
    payload = std::max(payload, PayloadOf(row.id));
  }
  std::sort(got.begin(), got.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got, ids);
}

// Stands in for the reading task: sends the payloads into the channel from a
// thread of its own, then closes it. When the run closes it first, the task
// adds the passes it did not send to the list of what remains that the run
// hands over, and hands it back. Joined when it goes out of scope.
class ReadingTask {
 public:
  ReadingTask(Channel<ChannelPayload>& channel, std::vector<ChannelPayload> payloads,
              RestOfInput& rest)
      : channel_(channel),
        rest_(rest),
        thread_([this, payloads = std::move(payloads)]() mutable { Send(payloads); }) {}
  ~ReadingTask() {
    channel_.Close();
    rest_.Decline();
    thread_.join();
  }
  ReadingTask(const ReadingTask&) = delete;
  ReadingTask& operator=(const ReadingTask&) = delete;

 private:
  void Send(std::vector<ChannelPayload>& payloads) {
    std::size_t sent = 0;
    while (sent < payloads.size() && channel_.SendOrKeep(payloads[sent])) ++sent;
    if (sent == payloads.size()) channel_.Close();
    // Until the run lends its list, or the test ends.
    std::optional<std::unique_ptr<RemainingList>> list = rest_.Borrow();
    if (!list) {
      rest_.WillNotTake();  // the run keeps its list
      return;
    }
    if (sent == payloads.size()) {
      ADD_FAILURE() << "the run handed over its list after the last payload was sent; "
                       "a reading task that has ended never hands it back";
    }
    for (std::size_t p = sent; p < payloads.size(); ++p) AddPasses(**list, payloads[p].Batches);
    rest_.GiveBack(std::move(*list));
  }

  Channel<ChannelPayload>& channel_;
  RestOfInput& rest_;
  std::thread thread_;
};

// result.csv as a named pipe that the test drains as the rows come, but for
// the times it holds them back: from HoldAt's `from` the pipe is full (of
// '#', which no row holds) and nothing is read until `until`, so a write of
// rows in between waits for the hold to end. BytesWritten() says at any time
// how many bytes of rows have gone in.
class HeldPipe {
 public:
  HeldPipe() {
    if (::mkfifo(kResultFile, 0600) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    read_ = ::open(kResultFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_ = ::open(kResultFile, O_WRONLY | O_CLOEXEC);
    base::MutexLock lock(&mu_);
    filler_ = ::open(kResultFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
#if defined(__linux__)
    ::fcntl(read_, F_SETPIPE_SZ, 4096);  // fills after a page, not after 64 KiB
#endif
    drainer_ = std::thread([this] { Drain(); });
  }
  ~HeldPipe() {
    if (write_ >= 0) ::close(write_);
    closing_ = true;
    if (drainer_.joinable()) drainer_.join();
    base::MutexLock lock(&mu_);
    for (const int fd : {read_, filler_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  // The end that the rows are written to; the caller owns it.
  int TakeWriteEnd() { return std::exchange(write_, -1); }

  void HoldAt(Clock::time_point from, Clock::time_point until) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    holdFrom_ = from;
    holdUntil_ = until;
    filled_ = false;
  }

  std::size_t BytesWritten() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    int queued = 0;
    ::ioctl(read_, FIONREAD, &queued);
    return content_.size() + static_cast<std::size_t>(queued) - fillerBytes_;
  }

  // The rows, once the writer has closed its end.
  std::string Content() EXCLUDES(mu_) {
    closing_ = true;
    if (drainer_.joinable()) drainer_.join();
    base::MutexLock lock(&mu_);
    std::string rows = content_;
    std::erase(rows, '#');
    return rows;
  }

 private:
  void Drain() EXCLUDES(mu_) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    char buffer[4096];
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
      base::MutexLock lock(&mu_);
      if (closing_ && filler_ >= 0) ::close(std::exchange(filler_, -1));
      const Clock::time_point now = Clock::now();
      if (!closing_ && now >= holdFrom_ && now < holdUntil_) {
        if (!std::exchange(filled_, true)) Fill();
        continue;
      }
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n == 0) return;  // every writer closed its end
      if (n > 0) content_.append(buffer, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "result.csv was still open after " << kPatience.count() << " s";
  }

  void Fill() REQUIRES(mu_) {
    const std::string chunk(64, '#');
    while (::write(filler_, chunk.data(), chunk.size()) == 64) fillerBytes_ += chunk.size();
    while (::write(filler_, chunk.data(), 1) == 1) ++fillerBytes_;
  }

  int read_ = -1;
  int write_ = -1;
  std::atomic<bool> closing_{false};
  base::Mutex mu_;
  int filler_ GUARDED_BY(mu_) = -1;  // the pipe's other write end, which does not wait
  std::size_t fillerBytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point holdFrom_ GUARDED_BY(mu_);
  Clock::time_point holdUntil_ GUARDED_BY(mu_);
  bool filled_ GUARDED_BY(mu_) = false;
  std::string content_ GUARDED_BY(mu_);  // read so far, filler and all
  std::thread drainer_;
};

// Where each batch request of a run was when it reached the fake.
struct Arrival {
  int payload = 0;
  Clock::time_point at;
  milliseconds delay{0};    // how long its answer was held back
  std::size_t written = 0;  // bytes of result.csv written by then
};

class Arrivals {
 public:
  void Add(Arrival arrival) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    list_.push_back(arrival);
  }
  std::vector<Arrival> Get() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return list_;
  }

 private:
  base::Mutex mu_;
  std::vector<Arrival> list_ GUARDED_BY(mu_);
};

// A directory of a test's own, the working directory while it lives, with
// an input of a header alone: a regular file, so that a run that stops hands
// the list of what remains to the reading task, for the passes it holds.
class RunDirectory {
 public:
  RunDirectory() {
    char pattern[] = "/tmp/tarnwell-payload-run-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "no temporary directory";
      return;
    }
    dir_ = pattern;
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::ofstream(input()) << "Pass ID\n";
  }
  ~RunDirectory() {
    if (dir_.empty()) return;
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  std::string input() const { return dir_ + "/input.csv"; }

 private:
  std::string dir_;
  std::filesystem::path home_;
};

// Each test runs in a directory of its own, aimed at a fresh fake.
class PayloadRunTest : public velrin::testing::FakeServiceTest {
 protected:
  void SetUp() override {
    settings_.apiKey = velrin::testing::kKey;
    settings_.apiSecret = velrin::testing::kSecret;
    settings_.csvPath = directory_.input();
  }

  struct Outcome {
    RunEnd end;
    std::vector<std::string> remaining;  // the passes remaining.csv lists
  };

  // Runs `input`, fed through `channel`, with result.csv's rows written to
  // `resultFd` (owned from here on); a failure to write them closes the
  // channel, as in the program.
  Outcome Run(Channel<ChannelPayload>& channel, StopState& stop, std::vector<ChannelPayload> input,
              int resultFd) {
    std::filesystem::remove(kRemainingFile);
    std::string why;
    std::unique_ptr<RemainingList> remaining = RemainingList::Create(&why);
    if (resultFd < 0 || remaining == nullptr) {
      ADD_FAILURE() << "no result.csv, or no remaining.csv: " << why;
      if (resultFd >= 0) ::close(resultFd);
      return {};
    }
    RestOfInput rest;
    Outcome out;
    {
      ReadingTask reading(channel, std::move(input), rest);
      ResultFile result(resultFd, [&channel] { channel.Close(); });
      out.end =
          RunPayloads(settings_, PassService(), channel, stop, result, std::move(remaining), rest);
    }
    out.remaining = ListedIn(kRemainingFile);
    return out;
  }

  static int NewResultFile() {
    return ::open(kResultFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }

  // The payload of each request the fake got, sorted.
  std::vector<int> PayloadsSent() const {
    std::vector<int> sent;
    for (const Request& request : fake_.requests()) sent.push_back(PayloadOf(IdsIn(request).at(0)));
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  RunDirectory directory_;
  RunSettings settings_;
};

TEST_P(PayloadRunTest, EachPayloadGoesOutOnceTheOneBeforeIsAnsweredAndWritten) {
  // In each payload one batch, a different one each time, is answered late.
  const Input input{4, 4, 5};
  HeldPipe result;
  Arrivals arrivals;
  fake_.SetHandler([&](const Request& request) {
    const std::vector<std::string> ids = IdsIn(request);
    const int payload = PayloadOf(ids.at(0));
    const milliseconds delay(BatchOf(ids[0]) == payload % input.batches ? 100 : 0);
    const Clock::time_point now = Clock::now();
    arrivals.Add({payload, now, delay, result.BytesWritten()});
    // The rows of the late batch, the last of its payload, wait a while
    // before they can be written.
    if (delay.count() > 0) {
      result.HoldAt(now + delay - milliseconds(50), now + delay + milliseconds(30));
    }
    return Listing(ids, delay);
  });
  Channel<ChannelPayload> channel(1);
  StopState stop;
  const Outcome out = Run(channel, stop, input.Payloads(), result.TakeWriteEnd());

  EXPECT_TRUE(out.end.is<RunEnd::Finished>());
  EXPECT_EQ(out.end.handled, 80);
  const std::vector<Row> rows = RowsOf(result.Content());
  ExpectYesRowsFor(rows, input.Ids(0, 4));
  EXPECT_EQ(out.remaining, std::vector<std::string>{});

  // Where the rows of each payload end in result.csv.
  std::vector<std::size_t> endOf(static_cast<std::size_t>(input.payloads), 0);
  for (const Row& row : rows) endOf.at(static_cast<std::size_t>(PayloadOf(row.id))) = row.end;
  const std::vector<Arrival> got = arrivals.Get();
  EXPECT_EQ(got.size(), 16u);
  for (const Arrival& later : got) {
    if (later.payload == 0) continue;
    for (const Arrival& earlier : got) {
      if (earlier.payload >= later.payload) continue;
      const auto early = std::chrono::duration_cast<std::chrono::microseconds>(
          earlier.at + earlier.delay - later.at);
      EXPECT_LE(early.count(), 0) << "a batch of payload " << later.payload << " arrived "
                                  << early.count() << " us before one of payload "
                                  << earlier.payload << " was answered";
    }
    EXPECT_GE(later.written, endOf[static_cast<std::size_t>(later.payload - 1)])
        << "a batch of payload " << later.payload << " arrived before the rows of payload "
        << later.payload - 1 << " were in result.csv";
  }
  ExpectEveryTokenValid();
}

TEST_P(PayloadRunTest, AResultFileThatCannotBeWrittenTakesNoFurtherPayload) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full (a device of Linux's)";
  // Payload 0's batches are answered one after another: the first rows to
  // fail find the others in flight, and payload 1 made ready to go.
  const Input input{4, 4, 5};
  fake_.SetHandler([](const Request& request) {
    const std::vector<std::string> ids = IdsIn(request);
    return Listing(ids, milliseconds(40 * BatchOf(ids.at(0))));
  });
  Channel<ChannelPayload> channel(1);
  StopState stop;
  ::testing::internal::CaptureStderr();
  const Outcome out =
      Run(channel, stop, input.Payloads(), ::open("/dev/full", O_WRONLY | O_CLOEXEC));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const RunEnd::WriteFailed* failed = out.end.as<RunEnd::WriteFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->fatal,
            "could not write result.csv: no space left on device; 20 rows given on standard "
            "error instead");
  EXPECT_EQ(out.end.handled, 20);
  EXPECT_EQ(PayloadsSent(), (std::vector<int>{0, 0, 0, 0}));
  // Each row the service acknowledged is on standard error, once.
  for (const std::string& id : input.Ids(0, 1)) {
    const std::string row = "\n" + id + ",Yes,";
    const std::size_t first = err.find(row);
    EXPECT_NE(first, std::string::npos) << id << " has no row on standard error";
    EXPECT_EQ(err.find(row, first + 1), std::string::npos) << id << " has two rows";
  }
  EXPECT_EQ(out.remaining, input.Ids(1, 4));
}

TEST_P(PayloadRunTest, ASignalLetsThePayloadInFlightWriteItsRows) {
  // The signal comes as payload 1 reaches the service, whose answers follow.
  const Input input{4, 4, 5};
  Channel<ChannelPayload> channel(1);
  StopState stop;
  fake_.SetHandler([&](const Request& request) {
    const std::vector<std::string> ids = IdsIn(request);
    if (PayloadOf(ids.at(0)) == 0) return Listing(ids);
    // As the signal-watching thread does.
    stop.requested.store(true);
    channel.Close();
    return Listing(ids, milliseconds(100));
  });
  const Outcome out = Run(channel, stop, input.Payloads(), NewResultFile());

  EXPECT_TRUE(out.end.is<RunEnd::Interrupted>());
  EXPECT_EQ(out.end.handled, 40);
  EXPECT_EQ(PayloadsSent(), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
  ExpectYesRowsFor(RowsOf(ReadFile(kResultFile)), input.Ids(0, 2));
  EXPECT_EQ(out.remaining, input.Ids(2, 4));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PayloadRunTest, velrin::testing::kBothProtocols,
                         velrin::testing::ProtocolName);

// The service as a test drives it: batches made ready and started are
// recorded, and each ends when the test answers it, in the order it chooses.
class ScriptedService final : public Service {
 public:
  velrin::PreparedBatch Prepare(velrin::BatchUpdatePayload batch, const RunSettings&) override {
    velrin::PreparedBatch prepared;
    prepared.payload = std::move(batch);
    std::lock_guard lock(mu_);
    ++prepared_;
    changed_.notify_all();
    return prepared;
  }
  void Start(std::vector<velrin::PreparedBatch> batches, velrin::BatchDone done) override {
    std::lock_guard lock(mu_);
    started_.push_back({std::move(batches), std::move(done)});
    changed_.notify_all();
  }
  Clock::time_point LastHeard() override { return Clock::now(); }

  // Waits, at most kPatience, until `holds` does; false if it never did.
  bool WaitUntil(const std::function<bool(std::size_t prepared, std::size_t started)>& holds) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return holds(prepared_, started_.size()); });
  }
  std::size_t Starts() {
    std::lock_guard lock(mu_);
    return started_.size();
  }

  // Ends batch `batch` of the `start`th start: listed whole, or refused.
  void List(std::size_t start, std::size_t batch) {
    velrin::UpdateBatchResponse answer;
    for (const velrin::PassUpdateInput& pass : Batch(start, batch).Passes) {
      answer.SuccessPids.push_back(*pass.Id);
    }
    answer.EveryPassAnswered = true;
    Answer(start, batch, std::move(answer));
  }
  void Refuse(std::size_t start, std::size_t batch) {
    velrin::UpdateBatchResponse answer;
    answer.Error = velrin::AnswerError(401, true, "401 Unauthorized: key revoked");
    Answer(start, batch, std::move(answer));
  }

 private:
  struct Started {
    std::vector<velrin::PreparedBatch> batches;
    velrin::BatchDone done;
  };

  const velrin::BatchUpdatePayload& Batch(std::size_t start, std::size_t batch) {
    std::lock_guard lock(mu_);
    return started_.at(start).batches.at(batch).payload;
  }
  void Answer(std::size_t start, std::size_t batch, velrin::UpdateBatchResponse answer) {
    velrin::BatchDone done;
    {
      std::lock_guard lock(mu_);
      done = started_.at(start).done;
    }
    done(batch, std::move(answer));
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t prepared_ = 0;
  std::deque<Started> started_;
};

// The run driven step by step, without a network: results come in the order
// the test gives them.
class RunStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.csvPath = directory_.input(); }

  RunDirectory directory_;
  RunSettings settings_;
};

// A refused batch, whatever the order of its payload's results: every result
// of the payload is still taken and written, the next payload (made ready or
// not) is never started, and remaining.csv lists the refused batch's passes,
// then the rest of the input in its order.
TEST_F(RunStepsTest, ARefusalAmongTheResultsStopsTheRunAfterItsPayload) {
  const Input input{3, 4, 2};
  // One step of the script: answer batch `batch` of the `start`th start
  // (waiting for that start), or wait until `prepared` batches were made ready.
  struct Step {
    enum Kind { kList, kRefuse, kWaitPrepared } kind;
    std::size_t start = 0;
    std::size_t batch = 0;
    std::size_t prepared = 0;
  };
  const auto list = [](std::size_t start, std::size_t batch) {
    return Step{Step::kList, start, batch};
  };
  const auto refuse = [](std::size_t start, std::size_t batch) {
    return Step{Step::kRefuse, start, batch};
  };
  const auto preparedBy = [](std::size_t batches) {
    return Step{Step::kWaitPrepared, 0, 0, batches};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int refusedPayload;
    int refusedBatch;
  };
  const std::vector<Case> cases = {
      {"refused after a later batch was answered, while the next payload is made ready",
       {list(0, 2), preparedBy(8), refuse(0, 0), list(0, 1), list(0, 3)},
       0,
       0},
      {"in the second payload, refused first, the other batches answered after it",
       {list(0, 0), list(0, 1), list(0, 2), list(0, 3), refuse(1, 2), list(1, 0), list(1, 1),
        list(1, 3)},
       1,
       2},
      {"in the second payload, refused last, with the third ready to go",
       {list(0, 0), list(0, 1), list(0, 2), list(0, 3), list(1, 0), list(1, 1), list(1, 3),
        preparedBy(12), refuse(1, 2)},
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    std::string why;
    std::unique_ptr<RemainingList> remaining = RemainingList::Create(&why);
    ASSERT_NE(remaining, nullptr) << why;
    // The whole input is read before the run starts: the next payload is
    // there to be made ready as soon as the run looks for it.
    Channel<ChannelPayload> channel(3);
    for (ChannelPayload& payload : input.Payloads()) ASSERT_TRUE(channel.Send(std::move(payload)));
    StopState stop;
    RestOfInput rest;
    rest.WillNotTake();  // no reading task: the last payload says the input ended
    std::optional<RunEnd> end;
    {
      ResultFile result(::open(kResultFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                        [&channel] { channel.Close(); });
      std::thread run([&] {
        end = RunPayloads(settings_, service, channel, stop, result, std::move(remaining), rest);
      });
      bool followed = true;
      for (const Step& step : c.steps) {
        if (step.kind == Step::kWaitPrepared) {
          followed = service.WaitUntil(
              [&step](std::size_t prepared, std::size_t) { return prepared == step.prepared; });
        } else {
          followed = service.WaitUntil(
              [&step](std::size_t, std::size_t starts) { return starts > step.start; });
          if (!followed) break;
          if (step.kind == Step::kList) {
            service.List(step.start, step.batch);
          } else {
            service.Refuse(step.start, step.batch);
          }
        }
        if (!followed) break;
      }
      if (!followed) {
        ADD_FAILURE() << "the run never got where the script waits for it";
        stop.abandon.store(true);
        stop.requested.store(true);
        channel.Close();
      }
      run.join();
    }
    ASSERT_TRUE(end);
    const RunEnd::Refused* refused = end->as<RunEnd::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->refusal.message, "401 Unauthorized: key revoked");
    EXPECT_EQ(end->handled, (c.refusedPayload + 1) * 8);
    EXPECT_EQ(service.Starts(), static_cast<std::size_t>(c.refusedPayload + 1));
    std::vector<std::string> answered = input.Ids(0, c.refusedPayload);
    for (int b = 0; b < 4; ++b) {
      if (b == c.refusedBatch) continue;
      for (std::string& id : input.BatchIds(c.refusedPayload, b)) answered.push_back(std::move(id));
    }
    ExpectYesRowsFor(RowsOf(ReadFile(kResultFile)), answered);
    std::vector<std::string> listed = input.BatchIds(c.refusedPayload, c.refusedBatch);
    for (std::string& id : input.Ids(c.refusedPayload + 1, 3)) listed.push_back(std::move(id));
    EXPECT_EQ(ListedIn(kRemainingFile), listed);
  }
}

}  // namespace
}  // namespace tarnwell
