// The dispatcher and the result file.
#include "dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "csv_writer.h"
#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "reader_task.h"
#include "settings.h"
#include "velrin/http.h"
#include "velrin/passes.h"

namespace tarnwell {
namespace {

constexpr char kResultFile[] = "result.csv";
constexpr char kReadFailurePrefix[] = "Error occured while reading from CSV: ";

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

// The input may well be an earlier result.csv, which creating this run's
// result file would empty before it is read. Refuse to run then.
void RefuseToOverwriteInput() {
  struct stat input {};
  struct stat result {};
  if (::stat(csvPath.c_str(), &input) != 0 || ::stat(kResultFile, &result) != 0) return;
  if (input.st_dev != result.st_dev || input.st_ino != result.st_ino) return;
  Fatal(std::string(kReadFailurePrefix) + "the input " + csvPath + " is the same file as " +
        CurrentDirectory() + "/" + kResultFile +
        ", which this run would overwrite; copy the input elsewhere and give that path");
}

// The time of a success row: the clock is read for every row, but its text
// only changes once a second.
class RowClock {
 public:
  const std::string& Now() {
    const std::time_t now = std::time(nullptr);
    if (now != last_) {
      last_ = now;
      text_ = FormatRFC3339(now);
    }
    return text_;
  }

 private:
  std::time_t last_ = -1;
  std::string text_;
};

void WriteRows(CsvWriter& writer, RowClock& clock, const velrin::UpdateBatchResponse& result) {
  for (const std::string& id : result.SuccessPids) {
    writer.WriteRow({id, "Yes", clock.Now(), ""});
  }
  for (const velrin::FailedPass& failed : result.FailedPids) {
    writer.WriteRow({failed.Id, "No", "", failed.Error.message});
  }
}

// The service refused the key or the token: the answer's status was 401.
bool IsRefusedCredential(const velrin::Error& error) { return error.message.starts_with("401 "); }

// Set once by the reading task: whether the input opened and gave its first read.
class ReadingStarted {
 public:
  void Set(bool ok) {
    int waiting = kWaiting;
    if (state_.compare_exchange_strong(waiting, ok ? kOk : kFailed)) state_.notify_all();
  }
  bool Wait() {
    state_.wait(kWaiting);
    return state_.load() == kOk;
  }

 private:
  static constexpr int kWaiting = 0, kOk = 1, kFailed = 2;
  std::atomic<int> state_{kWaiting};
};

// result.csv, opened and locked for this run alone, then emptied.
int OpenResultFile() {
  const int fd = OpenFile(kResultFile, O_RDWR | O_CREAT, 0666);
  if (fd < 0) Fatal("could not create results.csv for writing results");
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno == EWOULDBLOCK) {
    Fatal("could not create results.csv for writing results: another run is using " +
          ResultFilePath() + "; wait for it to end, or run from another directory");
  }
  // A file system without locks still takes the run. Only a regular file is
  // emptied: result.csv may name a device or a pipe.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    Fatal("could not create results.csv for writing results");
  }
  return fd;
}

// The result file and what becomes of rows that cannot go into it. Once a
// write fails, the run takes no new payload, and every row that is not in
// the file goes to standard error in its CSV form, so none is lost.
class ResultFile {
 public:
  ResultFile(int fd, std::function<void()> stopTakingPayloads)
      : closer_(fd), writer_(fd), stop_(std::move(stopTakingPayloads)) {}

  CsvWriter& writer() { return writer_; }
  bool failed() const { return writer_.error() != 0; }

  // After the rows of one result.
  void Flush() {
    flushed_ = true;
    writer_.Flush();
    HandOnUnwritten();
  }

  // At any end of the run: the rows flushed, synced and the file closed.
  // When any of that fails, the run ends here with the fatal line. A run
  // that ends before its first result leaves the file empty, without even
  // the header row.
  void Finish() {
    const int error = !flushed_ || writer_.Sync() ? closer_.Close() : writer_.error();
    if (error == 0) return;
    Report(error);
    LogVerbatim(writer_.TakeUnwritten());
    // The header row, when it went to standard error too, is not a pass's.
    const std::size_t passRows = writer_.unwrittenRows() - (writer_.rowsInFile() == 0 ? 1 : 0);
    Fatal("could not write result.csv: " + DescribeError(error) + "; " + std::to_string(passRows) +
          " rows given on standard error instead");
  }

 private:
  // The first failure is said once, and the run takes no new payload.
  void Report(int error) {
    if (reported_) return;
    reported_ = true;
    Log("could not write result.csv: " + DescribeError(error) +
        "; the rows that are not in it follow here, as CSV");
    stop_();
  }

  void HandOnUnwritten() {
    if (!failed()) return;
    Report(writer_.error());
    LogVerbatim(writer_.TakeUnwritten());
  }

  ScopedFd closer_;
  CsvWriter writer_;
  std::function<void()> stop_;
  bool flushed_ = false;
  bool reported_ = false;
};

using ResultQueue = Channel<velrin::UpdateBatchResponse>;

// Time after a payload is started by which its requests have gone out. If
// no result has come by then, the service is slow to answer.
constexpr std::chrono::milliseconds kQuietBeforeMakingReady{1};

// A payload taken ahead of its turn, its batches made ready to send.
struct NextPayload {
  ChannelPayload payload;
  std::vector<velrin::PreparedBatch> prepared;  // empty when it is not to be sent
  std::size_t passes = 0;
};

// Encodes, signs and sets up every batch of `payload`, which keeps only the
// batches' count. Returns the number of passes. Should memory run out, it
// throws before any batch is taken (a batch that cannot be signed for want
// of memory carries that error instead).
std::size_t Prepare(ChannelPayload& payload, std::vector<velrin::PreparedBatch>* prepared) {
  std::size_t passes = 0;
  prepared->reserve(payload.Batches.size());
  for (velrin::BatchUpdatePayload& batch : payload.Batches) {
    passes += batch.Passes.size();
    prepared->push_back(velrin::PrepareBatchUpdate(std::move(batch), apiKey, apiSecret));
  }
  return passes;
}

// Starts every batch of `prepared`, which it empties. The queue has one slot
// per batch, so the I/O thread, which puts each result there as its batch
// ends, never waits for this thread. Should memory run out, it throws before
// any batch is started, and `prepared` is as it was.
std::shared_ptr<ResultQueue> StartBatches(std::vector<velrin::PreparedBatch>& prepared) {
  auto results = std::make_shared<ResultQueue>(prepared.size());
  velrin::BatchDone done = [results](velrin::UpdateBatchResponse r) {
    results->Send(std::move(r));
  };
  // Nothing from here on throws.
  velrin::StartBatchUpdates(std::move(prepared), std::move(done));
  return results;
}

}  // namespace

std::string ResultFilePath() { return CurrentDirectory() + "/" + kResultFile; }

velrin::MaybeError processCsv() {
  auto passRequests = std::make_shared<Channel<ChannelPayload>>(1);
  // An interrupt stops the reading and wakes the dispatcher if it waits.
  interrupt::OnFirstSignal([passRequests] { passRequests->Close(); });

  // Every thread of the run starts before result.csv is touched, so a
  // process short of threads or memory stops with the last record intact.
  if (velrin::MaybeError err = velrin::StartHttpClient()) {
    Fatal("could not start the run: " + err->message);
  }
  auto started = std::make_shared<ReadingStarted>();
  try {
    std::thread([passRequests, started] {
      readFromCsv(csvPath, *passRequests, [&started](bool ok) { started->Set(ok); });
    }).detach();
  } catch (const std::exception& e) {
    Fatal(std::string("could not start the run: no thread for the reading task: ") + e.what());
  }
  progress::BeginRun();

  // A mistyped path must not empty the last run's record: result.csv waits
  // until the input has given its first read.
  if (!started->Wait()) {
    std::optional<ChannelPayload> failure = passRequests->Receive();
    if (failure && failure->Error) Fatal(kReadFailurePrefix + failure->Error->message);
    Fatal(std::string(kReadFailurePrefix) + "reading stopped unexpectedly");
  }
  RefuseToOverwriteInput();
  ResultFile result(OpenResultFile(), [passRequests] { passRequests->Close(); });
  CsvWriter& writer = result.writer();
  // Reaches the file with the first flush, after the first batch result.
  writer.WriteRow({"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"});

  RowClock clock;
  bool sawBatches = false;
  std::int64_t handled = 0;  // passes read up to the last payload handled
  // The next payload, taken while the one before is in flight and made ready
  // to send; started as soon as the last result before it is written, or
  // dropped if the run stops there.
  std::optional<NextPayload> next;
  std::shared_ptr<ResultQueue> nextStarted;  // its results, once it is started
  for (;;) {
    std::optional<ChannelPayload> payload;
    std::vector<velrin::PreparedBatch> prepared;
    std::size_t passes = 0;
    std::shared_ptr<ResultQueue> passChannel = std::exchange(nextStarted, nullptr);
    if (passChannel != nullptr) {
      // Already in flight: its results are taken whatever happened since.
      payload = std::move(next->payload);
      passes = next->passes;
      next.reset();
    } else {
      if (!interrupt::Received() && !result.failed()) {
        if (next) {
          payload = std::move(next->payload);
          prepared = std::move(next->prepared);
          passes = next->passes;
          next.reset();
        } else {
          payload = passRequests->Receive();
        }
      }
      if (result.failed()) result.Finish();  // ends the run
      if (interrupt::Received()) {
        result.Finish();
        Log("Interrupted: stopped after the batches in flight. Total records processed: " +
            std::to_string(handled) + ".");
        return std::nullopt;
      }
      if (!payload) {
        result.Finish();
        Fatal(std::string(kReadFailurePrefix) + "reading stopped unexpectedly");
      }
      if (payload->Error) {
        result.Finish();
        Fatal(kReadFailurePrefix + payload->Error->message);
      }
      if (payload->Batches.empty()) {
        result.Finish();
        // A file whose passes filled the earlier payloads exactly ends with an
        // empty last payload: that run is finished, not failed.
        if (payload->DoneReading && sawBatches) {
          Log("Invalidating finished. Total records processed: " +
              std::to_string(payload->TotalPassRecordsRead) + ".");
          return std::nullopt;
        }
        return velrin::MakeError("Batch size is 0");
      }
      if (prepared.empty()) passes = Prepare(*payload, &prepared);
    }
    sawBatches = true;

    const std::size_t batches = payload->Batches.size();
    Log("Item received. batch length: " + std::to_string(batches));
    if (passChannel == nullptr) passChannel = StartBatches(prepared);

    // Every result of the payload is taken, also after a refused credential
    // or a failed write: the service may have acknowledged those passes.
    velrin::MaybeError refused;
    std::size_t rows = 0;
    // Whether the run goes on past this payload, as far as is known now.
    const auto goesOn = [&] {
      return !refused && !payload->DoneReading && !interrupt::Received() && !result.failed();
    };
    // Ahead of time, the next payload is made ready to go, if the reading
    // task has it; not while this payload's requests are still going out.
    const auto makeNextReady = [&] {
      if (next || !goesOn()) return;
      if (std::optional<ChannelPayload> following = passRequests->TryReceive()) {
        next.emplace();
        next->payload = std::move(*following);
        // While batches are in flight, running out of memory must not end
        // the run: the payload is then made ready in its turn instead.
        try {
          if (!next->payload.Error) next->passes = Prepare(next->payload, &next->prepared);
        } catch (const std::bad_alloc&) {
          next->prepared.clear();
        }
      }
    };
    for (std::size_t taken = 0; taken < batches; ++taken) {
      std::optional<velrin::UpdateBatchResponse> got;
      if (taken == 0) {
        // A service that answers at once gets the next payload made ready
        // after its first result. One that takes its time gets it made
        // ready while it is quiet, so that its results, which then come
        // together, do not wait behind that work.
        got = passChannel->ReceiveWithin(kQuietBeforeMakingReady);
        if (!got) makeNextReady();
      } else {
        makeNextReady();
      }
      if (!got) got = passChannel->Receive();
      const velrin::UpdateBatchResponse batchResult = std::move(*got);
      const bool refusedHere = batchResult.Error && IsRefusedCredential(*batchResult.Error);
      if (refusedHere && !refused) {
        refused = batchResult.Error;
        passRequests->Close();  // no new payload
      } else if (batchResult.Error && !refusedHere) {
        Log(batchResult.Error->message + ". Check log for details");
      }
      const std::size_t resultRows = batchResult.SuccessPids.size() + batchResult.FailedPids.size();
      // A refused batch has no rows and no counts line (nothing was sent);
      // should it list passes all the same, they get their rows.
      if (!refusedHere || resultRows > 0) {
        WriteRows(writer, clock, batchResult);
        // The rows reach the file before the line that counts them.
        result.Flush();
      }
      // Once the last result is in the file, the next payload goes out at
      // once; the lines about this one follow, before its own.
      if (taken + 1 == batches && next && !next->prepared.empty() && goesOn()) {
        try {
          nextStarted = StartBatches(next->prepared);
        } catch (const std::bad_alloc&) {
          // Started in its turn instead, when nothing is in flight.
        }
      }
      if (!refusedHere) {
        Log("Current batch records succeeded: " + std::to_string(batchResult.SuccessPids.size()) +
            ". Current batch records failed: " + std::to_string(batchResult.FailedPids.size()) +
            ".");
      }
      progress::Written(batchResult.SuccessPids.size(), batchResult.FailedPids.size());
      rows += resultRows;
    }
    if (passes > rows) progress::WithoutRow(passes - rows);
    handled = payload->TotalPassRecordsRead;
    if (refused) {
      result.Finish();
      return refused;
    }
    if (payload->DoneReading) {
      result.Finish();
      Log("Invalidating finished. Total records processed: " + std::to_string(handled) + ".");
      return std::nullopt;
    }
    Log("Total records processed: " + std::to_string(handled) + ".");
  }
}

}  // namespace tarnwell
