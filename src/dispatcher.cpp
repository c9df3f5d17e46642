// The dispatcher: payloads in, batches out, rows and the list of what remains.
#include "dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "csv_writer.h"
#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "reader_task.h"
#include "remaining.h"
#include "result_file.h"
#include "settings.h"
#include "shared_dir.h"
#include "velrin/http.h"
#include "velrin/passes.h"

namespace tarnwell {
namespace {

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

// Set once: whether the input opened and gave its first read, or whether the
// run was interrupted before it did.
class ReadingStarted {
 public:
  enum State { kWaiting, kOk, kFailed, kInterrupted };

  // By the reading task.
  void Set(bool ok) { Leave(ok ? kOk : kFailed); }
  // By the first signal. True when reading had not started: nothing has been
  // sent and result.csv has not been touched, so the run ends at once.
  bool Interrupt() { return Leave(kInterrupted); }
  State Wait() {
    state_.wait(kWaiting);
    return static_cast<State>(state_.load());
  }

 private:
  bool Leave(State to) {
    int waiting = kWaiting;
    if (!state_.compare_exchange_strong(waiting, to)) return false;
    state_.notify_all();
    return true;
  }

  std::atomic<int> state_{kWaiting};
};

// What the dispatcher shares with the signal-watching thread.
struct StopState {
  std::atomic<bool> requested{false};    // set once the stopping line is out
  std::atomic<std::size_t> inFlight{0};  // batches started whose result is not yet taken
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "Ctrl-C";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "hang-up";
    default:
      return "a signal";
  }
}

// The answer to the first signal, at once: what the run still does, and the
// price of not waiting for it.
std::string StoppingLine(int sig, std::size_t inFlight) {
  std::string line = std::string("Stopping on ") + SignalName(sig) + ": ";
  if (inFlight == 0) return line + "no batch is in flight; no new batch will be sent.";
  line += "no new batch will be sent; waiting for the " + std::to_string(inFlight) +
          (inFlight == 1 ? " batch" : " batches") +
          " in flight to write their rows. Ctrl-C again ends at once and loses those rows.";
  return line;
}

// A batch's result, and which batch of its payload it is.
struct BatchResult {
  std::size_t batch = 0;
  velrin::UpdateBatchResponse response;
};
using ResultQueue = Channel<BatchResult>;

// The ids of a payload's passes, batch by batch: what the dispatcher knows of
// a payload once its batches are handed to the client.
using PayloadIds = std::vector<std::vector<std::string>>;

PayloadIds IdsOf(const ChannelPayload& payload) {
  PayloadIds ids(payload.Batches.size());
  for (std::size_t i = 0; i < payload.Batches.size(); ++i) {
    ids[i].reserve(payload.Batches[i].Passes.size());
    for (const velrin::PassUpdateInput& pass : payload.Batches[i].Passes) {
      if (pass.Id) ids[i].push_back(*pass.Id);
    }
  }
  return ids;
}

void AddAll(RemainingList& remaining, const PayloadIds& ids) {
  for (const std::vector<std::string>& batch : ids) {
    for (const std::string& id : batch) remaining.Add(id);
  }
}

constexpr char kNotListed[] = "the service's answer did not list this pass";

// The passes of a batch that have no "Yes" row in its result, in batch order.
// A batch answered 200 that did not list some of its passes gives each of
// those a "No" row: the run cannot know what became of them.
std::vector<std::string> Unsettled(const std::vector<std::string>& sent,
                                   const velrin::UpdateBatchResponse& result, CsvWriter& writer,
                                   std::size_t* notListedRows) {
  std::vector<std::string> left;
  const std::set<std::string_view> yes(result.SuccessPids.begin(), result.SuccessPids.end());
  const bool answered = !result.Error && result.FailedPids.empty();
  for (const std::string& id : sent) {
    if (yes.count(id) != 0) continue;
    left.push_back(id);
    if (answered) {
      writer.WriteRow({id, "No", "", kNotListed});
      ++*notListedRows;
    }
  }
  return left;
}

// Time after a payload is started by which its requests have gone out. If
// no result has come by then, the service is slow to answer.
constexpr std::chrono::milliseconds kQuietBeforeMakingReady{1};

// A payload taken ahead of its turn, its batches made ready to send.
struct NextPayload {
  ChannelPayload payload;
  std::vector<velrin::PreparedBatch> prepared;  // empty when it is not to be sent
  PayloadIds ids;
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
std::shared_ptr<ResultQueue> StartBatches(std::vector<velrin::PreparedBatch>& prepared,
                                          std::atomic<std::size_t>& inFlight) {
  auto results = std::make_shared<ResultQueue>(prepared.size());
  // One call per batch, each with a callback that names its batch.
  std::vector<std::vector<velrin::PreparedBatch>> each(prepared.size());
  std::vector<velrin::BatchDone> done;
  done.reserve(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    each[i].reserve(1);
    done.push_back([results, i](velrin::UpdateBatchResponse r) {
      results->Send(BatchResult{i, std::move(r)});
    });
  }
  // Nothing from here on throws.
  for (std::size_t i = 0; i < prepared.size(); ++i) each[i].push_back(std::move(prepared[i]));
  prepared.clear();
  inFlight.fetch_add(each.size());
  for (std::size_t i = 0; i < each.size(); ++i) {
    velrin::StartBatchUpdates(std::move(each[i]), std::move(done[i]));
  }
  return results;
}

// The passes not sent when the run stops: the next payload's, those still
// queued, and the rest of the input, which the reading task lists when the
// input is a file it can read to its end without waiting. Then remaining.csv
// is written.
void ListTheRest(std::optional<NextPayload>& next, Channel<ChannelPayload>& passRequests,
                 bool readerDone, std::unique_ptr<RemainingList>& remaining, RestOfInput& rest) {
  if (next) {
    AddAll(*remaining, next->ids);
    readerDone = readerDone || next->payload.DoneReading || next->payload.Error.has_value();
  }
  next.reset();
  passRequests.Close();
  while (std::optional<ChannelPayload> queued = passRequests.TryReceive()) {
    AddAll(*remaining, IdsOf(*queued));
    readerDone = readerDone || queued->DoneReading || queued->Error.has_value();
  }
  if (!readerDone) {
    struct stat input {};
    if (::stat(csvPath.c_str(), &input) == 0 && S_ISREG(input.st_mode)) {
      rest.toReader.Send(std::move(remaining));
      std::optional<std::unique_ptr<RemainingList>> back = rest.back.Receive();
      // A reading task that failed does not take the list: it is still here.
      if (!back) back = rest.toReader.TryReceive();
      if (back) remaining = std::move(*back);
    } else {
      rest.toReader.Close();
      Log("remaining.csv does not list the passes that had not been read from the input yet: "
          "it is not a regular file");
    }
  }
  if (remaining == nullptr) return;
  progress::Remaining(remaining->count());
  if (velrin::MaybeError err = remaining->Commit()) {
    Log("could not write remaining.csv: " + err->message);
  }
}

// Runs every payload to its end, writing the rows to `result`. Returns as the
// run ended: no error when it finished or was interrupted, "Batch size is 0",
// or a refusal of the credentials; ends the process when reading or writing
// fails. Every end past the first payload leaves remaining.csv behind.
velrin::MaybeError RunPayloads(const std::shared_ptr<Channel<ChannelPayload>>& passRequests,
                               StopState& stopState, ResultFile& result,
                               std::unique_ptr<RemainingList>& remaining, RestOfInput& rest) {
  StopState* stop = &stopState;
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
  // Every end of the run: the rows synced, then remaining.csv written; a
  // result file that failed ends the process with its fatal line.
  const auto end = [&](bool readerDone) {
    std::optional<std::string> fatal = result.Finish();
    ListTheRest(next, *passRequests, readerDone, remaining, rest);
    if (fatal) Fatal(*fatal);
  };
  for (;;) {
    std::optional<ChannelPayload> payload;
    std::vector<velrin::PreparedBatch> prepared;
    PayloadIds ids;
    std::size_t passes = 0;
    std::shared_ptr<ResultQueue> passChannel = std::exchange(nextStarted, nullptr);
    if (passChannel != nullptr) {
      // Already in flight: its results are taken whatever happened since.
      payload = std::move(next->payload);
      ids = std::move(next->ids);
      passes = next->passes;
      next.reset();
    } else {
      if (!stop->requested.load() && !result.failed()) {
        if (next) {
          payload = std::move(next->payload);
          prepared = std::move(next->prepared);
          ids = std::move(next->ids);
          passes = next->passes;
          next.reset();
        } else {
          payload = passRequests->Receive();
        }
      }
      if (result.failed() || stop->requested.load()) {
        // A payload taken but not sent is the first of those remaining.
        const bool readerDone = payload && (payload->DoneReading || payload->Error);
        if (payload) {
          next.emplace();
          next->ids = ids.empty() ? IdsOf(*payload) : std::move(ids);
        }
        end(readerDone);
        Log("Interrupted: stopped after the batches in flight. Total records processed: " +
            std::to_string(handled) + ".");
        return std::nullopt;
      }
      if (!payload) {
        if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
        Fatal(std::string(kReadFailurePrefix) + "reading stopped unexpectedly");
      }
      if (payload->Error) {
        if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
        Fatal(kReadFailurePrefix + payload->Error->message);
      }
      if (payload->Batches.empty()) {
        // A file whose passes filled the earlier payloads exactly ends with an
        // empty last payload: that run is finished, not failed.
        if (payload->DoneReading && sawBatches) {
          end(true);
          Log("Invalidating finished. Total records processed: " +
              std::to_string(payload->TotalPassRecordsRead) + ".");
          return std::nullopt;
        }
        // Nothing was sent: no list of what remains either.
        if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
        return velrin::MakeError("Batch size is 0");
      }
      if (ids.empty()) ids = IdsOf(*payload);
      if (prepared.empty()) passes = Prepare(*payload, &prepared);
    }
    sawBatches = true;

    const std::size_t batches = payload->Batches.size();
    Log("Item received. batch length: " + std::to_string(batches));
    if (passChannel == nullptr) passChannel = StartBatches(prepared, stop->inFlight);

    // Every result of the payload is taken, also after a refused credential
    // or a failed write: the service may have acknowledged those passes.
    velrin::MaybeError refused;
    std::size_t rows = 0;
    std::vector<std::vector<std::string>> left(batches);  // each batch's passes without "Yes"
    // Whether the run goes on past this payload, as far as is known now.
    const auto goesOn = [&] {
      return !refused && !payload->DoneReading && !stop->requested.load() && !result.failed();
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
          next->ids = IdsOf(next->payload);
          if (!next->payload.Error) next->passes = Prepare(next->payload, &next->prepared);
        } catch (const std::bad_alloc&) {
          next->prepared.clear();
          next->ids.clear();
        }
      }
    };
    for (std::size_t taken = 0; taken < batches; ++taken) {
      std::optional<BatchResult> got;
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
      const velrin::UpdateBatchResponse batchResult = std::move(got->response);
      const std::size_t batch = got->batch;
      stop->inFlight.fetch_sub(1);
      const bool refusedHere = batchResult.Error && IsRefusedCredential(*batchResult.Error);
      if (refusedHere && !refused) {
        refused = batchResult.Error;
        passRequests->Close();  // no new payload
      } else if (batchResult.Error && !refusedHere) {
        Log(batchResult.Error->message + ". Check log for details");
      }
      std::size_t resultRows = batchResult.SuccessPids.size() + batchResult.FailedPids.size();
      std::size_t notListed = 0;
      // A refused batch has no rows and no counts line (nothing was sent);
      // should it list passes all the same, they get their rows.
      if (!refusedHere || resultRows > 0) WriteRows(writer, clock, batchResult);
      left[batch] = Unsettled(ids[batch], batchResult, writer, &notListed);
      resultRows += notListed;
      // The rows reach the file before the line that counts them.
      if (!refusedHere || resultRows > 0) result.Flush();
      // Once the last result is in the file, the next payload goes out at
      // once; the lines about this one follow, before its own.
      if (taken + 1 == batches && next && !next->prepared.empty() && goesOn()) {
        try {
          nextStarted = StartBatches(next->prepared, stop->inFlight);
        } catch (const std::bad_alloc&) {
          // Started in its turn instead, when nothing is in flight.
        }
      }
      if (!refusedHere) {
        Log("Current batch records succeeded: " + std::to_string(batchResult.SuccessPids.size()) +
            ". Current batch records failed: " +
            std::to_string(batchResult.FailedPids.size() + notListed) + ".");
      }
      progress::Written(batchResult.SuccessPids.size(), batchResult.FailedPids.size() + notListed);
      rows += resultRows;
    }
    if (passes > rows) progress::WithoutRow(passes - rows);
    for (const std::vector<std::string>& batchLeft : left) {
      for (const std::string& id : batchLeft) remaining->Add(id);
    }
    handled = payload->TotalPassRecordsRead;
    if (refused) {
      end(payload->DoneReading);
      return refused;
    }
    if (payload->DoneReading) {
      end(true);
      Log("Invalidating finished. Total records processed: " + std::to_string(handled) + ".");
      return std::nullopt;
    }
    Log("Total records processed: " + std::to_string(handled) + ".");
  }
}

}  // namespace

std::string ResultFilePath() { return CurrentDirectory() + "/" + kResultFile; }

std::string RemainingFilePath() { return CurrentDirectory() + "/" + kRemainingFile; }

velrin::MaybeError processCsv() {
  auto passRequests = std::make_shared<Channel<ChannelPayload>>(1);
  auto started = std::make_shared<ReadingStarted>();
  auto stop = std::make_shared<StopState>();
  auto rest = std::make_shared<RestOfInput>();
  // The first signal is answered at once; then the reading stops and the
  // dispatcher, if it waits for a payload, wakes up. The line comes first, so
  // that it stands above the lines of the run's end.
  interrupt::OnFirstSignal([passRequests, started, stop](int sig) {
    if (!started->Interrupt()) {
      progress::Stopping();
      Log(StoppingLine(sig, stop->inFlight.load()));
    }
    stop->requested.store(true);
    passRequests->Close();
  });

  // Every thread of the run starts before result.csv is touched, so a
  // process short of threads or memory stops with the last record intact.
  if (velrin::MaybeError err = velrin::StartHttpClient()) {
    Fatal("could not start the run: " + err->message);
  }
  try {
    std::thread([passRequests, started, rest] {
      readFromCsv(
          csvPath, *passRequests, [&started](bool ok) { started->Set(ok); }, rest.get());
    }).detach();
  } catch (const std::exception& e) {
    Fatal(std::string("could not start the run: no thread for the reading task: ") + e.what());
  }
  progress::BeginRun();

  // A mistyped path must not empty the last run's record: result.csv waits
  // until the input has given its first read. An input that never gives it
  // (a pipe with no writer yet, an endless first line) still yields to the
  // first signal.
  const auto interrupted = [] {
    Log("Interrupted: stopped after the batches in flight. Total records processed: 0.");
  };
  switch (started->Wait()) {
    case ReadingStarted::kInterrupted:
      interrupted();
      return std::nullopt;
    case ReadingStarted::kFailed: {
      std::optional<ChannelPayload> failure = passRequests->Receive();
      if (failure && failure->Error) Fatal(kReadFailurePrefix + failure->Error->message);
      Fatal(std::string(kReadFailurePrefix) + "reading stopped unexpectedly");
    }
    case ReadingStarted::kOk:
    case ReadingStarted::kWaiting:
      break;
  }
  // Stopped before anything was sent: the last run's record stays as it is.
  if (stop->requested.load()) {
    interrupted();
    return std::nullopt;
  }
  RefuseToOverwriteInput();
  // Both files are checked before either is touched.
  for (const char* name : {kResultFile, kRemainingFile}) {
    if (std::optional<std::string> why = RefusedInSharedDirectory(name)) {
      Fatal(std::string("could not create results.csv for writing results: ") + *why);
    }
  }
  std::string whyNot;
  std::unique_ptr<RemainingList> remaining = RemainingList::Create(&whyNot);
  if (remaining == nullptr) Fatal("could not create remaining.csv: " + whyNot);
  ResultFile result(OpenResultFile(), [passRequests] { passRequests->Close(); });
  try {
    return RunPayloads(passRequests, *stop, result, remaining, *rest);
  } catch (const std::bad_alloc&) {
    // The rows already taken reach the file, or standard error, first.
    if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
    throw;
  }
}

}  // namespace tarnwell
