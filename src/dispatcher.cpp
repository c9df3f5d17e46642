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
  // The usual answer: every pass sent, in batch order.
  if (result.SuccessPids == sent) return left;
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

// A payload in the dispatcher's hands: taken from the queue, made ready to
// send (encoded and set up), then in flight until its last result is handled.
struct Payload {
  ChannelPayload read;                          // its batches move out when made ready
  PayloadIds ids;                               // the passes of each batch
  std::vector<velrin::PreparedBatch> prepared;  // made ready, not yet started
  std::shared_ptr<ResultQueue> results;         // its results, once started
  std::size_t passes = 0;

  bool ready() const { return !prepared.empty(); }
  bool started() const { return results != nullptr; }
};

// Encodes and sets up every batch of `payload`, keeping the ids of its
// passes. Should memory run out, it throws before any batch is taken (a batch
// that cannot be set up for want of memory carries that error instead).
void MakeReady(Payload& payload) {
  if (payload.ids.empty()) payload.ids = IdsOf(payload.read);
  payload.prepared.reserve(payload.read.Batches.size());
  std::size_t passes = 0;
  for (velrin::BatchUpdatePayload& batch : payload.read.Batches) {
    passes += batch.Passes.size();
    payload.prepared.push_back(velrin::PrepareBatchUpdate(std::move(batch), apiKey, apiSecret));
  }
  payload.passes = passes;
}

// Starts every batch of a payload made ready. The result queue has one slot
// per batch, so the I/O thread, which puts each result there as its batch
// ends, never waits for the dispatcher. Should memory run out, it throws
// before any batch is started, and the payload is as it was.
void Start(Payload& payload, std::atomic<std::size_t>& inFlight) {
  std::vector<velrin::PreparedBatch>& prepared = payload.prepared;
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
  payload.results = std::move(results);
}

// How a run ended once it was past its start.
struct RunEnd {
  enum Kind {
    kFinished,     // every payload handled
    kInterrupted,  // a signal: the batches in flight finished
    kRefused,      // the service refused the credentials
    kNoPasses,     // the input held no pass at all
    kInputFailed,  // reading the input failed
    kWriteFailed,  // result.csv could not be written; its rows are on standard error
  };
  Kind kind = kFinished;
  std::int64_t handled = 0;            // passes read up to the last payload handled
  std::optional<velrin::Error> error;  // the refusal, or the input's failure
  std::string fatal;                   // the result file's own line, for kWriteFailed
};

// The run, payload after payload: it takes each payload from the reading task,
// starts its batches, writes a row for every pass its results report, and
// keeps the next payload ready meanwhile. It owns the next payload, the list
// of what remains, and (through `result`) the result file's rows.
class PayloadRun {
 public:
  PayloadRun(Channel<ChannelPayload>& passRequests, StopState& stop, ResultFile& result,
             std::unique_ptr<RemainingList>& remaining, RestOfInput& rest)
      : passRequests_(passRequests),
        stop_(stop),
        result_(result),
        writer_(result.writer()),
        remaining_(remaining),
        rest_(rest) {}

  RunEnd Run() {
    // Reaches the file with the first flush, after the first batch result.
    writer_.WriteRow({"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"});
    bool sawBatches = false;
    for (;;) {
      std::optional<Payload> current = std::exchange(next_, std::nullopt);
      // A payload already in flight has its results taken whatever happened since.
      if (!current || !current->started()) {
        if (!current && !Stopped()) current = Take();
        if (Stopped()) {
          next_ = std::move(current);  // taken, not sent: the first of those remaining
          return End(result_.failed() ? RunEnd::kWriteFailed : RunEnd::kInterrupted);
        }
        if (!current) return EndBeforeWork(RunEnd::kInputFailed, "reading stopped unexpectedly");
        if (current->read.Error) {
          return EndBeforeWork(RunEnd::kInputFailed, current->read.Error->message);
        }
        if (current->read.Batches.empty()) {
          // A file whose passes filled the earlier payloads exactly ends with
          // an empty last payload: that run is finished, not failed.
          if (current->read.DoneReading && sawBatches) {
            handled_ = current->read.TotalPassRecordsRead;
            return End(RunEnd::kFinished, true);
          }
          return EndBeforeWork(RunEnd::kNoPasses, "");
        }
        if (!current->ready()) MakeReady(*current);
      }
      sawBatches = true;
      Log("Item received. batch length: " + std::to_string(current->ids.size()));
      if (!current->started()) Start(*current, stop_.inFlight);
      TakeResults(*current);
      handled_ = current->read.TotalPassRecordsRead;
      if (refused_) {
        RunEnd end = End(RunEnd::kRefused, current->read.DoneReading);
        if (end.kind == RunEnd::kRefused) end.error = *refused_;
        return end;
      }
      if (current->read.DoneReading) return End(RunEnd::kFinished, true);
      Log("Total records processed: " + std::to_string(handled_) + ".");
    }
  }

 private:
  // Time after a payload is started by which its requests have gone out. If
  // no result has come by then, the service is slow to answer.
  static constexpr std::chrono::milliseconds kQuietBeforeMakingReady{1};

  // No new payload goes out: a signal, or result.csv that failed.
  bool Stopped() const { return stop_.requested.load() || result_.failed(); }

  // Whether the run goes on past `current`, as far as is known now.
  bool GoesOn(const Payload& current) const {
    return !refused_ && !current.read.DoneReading && !Stopped();
  }

  std::optional<Payload> Take() {
    std::optional<ChannelPayload> read = passRequests_.Receive();
    if (!read) return std::nullopt;
    Payload payload;
    payload.read = std::move(*read);
    return payload;
  }

  // Takes every result of `current`, also after a refused credential or a
  // failed write: the service may have acknowledged those passes.
  void TakeResults(Payload& current) {
    const std::size_t batches = current.ids.size();
    std::vector<std::vector<std::string>> left(batches);  // each batch's passes without "Yes"
    std::size_t rows = 0;
    for (std::size_t taken = 0; taken < batches; ++taken) {
      std::optional<BatchResult> got;
      if (taken == 0) {
        // A service that answers at once gets the next payload made ready
        // after its first result. One that takes its time gets it made ready
        // while it is quiet, so that its results, which then come together,
        // do not wait behind that work.
        got = current.results->ReceiveWithin(kQuietBeforeMakingReady);
        if (!got) MakeNextReady(current);
      } else {
        MakeNextReady(current);
      }
      if (!got) got = current.results->Receive();
      stop_.inFlight.fetch_sub(1);
      rows += Record(current, *got, &left[got->batch], taken + 1 == batches);
    }
    if (current.passes > rows) progress::WithoutRow(current.passes - rows);
    for (const std::vector<std::string>& batchLeft : left) {
      for (const std::string& id : batchLeft) remaining_->Add(id);
    }
  }

  // Writes the rows of one batch result and logs its counts; returns the rows.
  // The passes of the batch without "Yes" go to *left.
  std::size_t Record(Payload& current, const BatchResult& got, std::vector<std::string>* left,
                     bool last) {
    const velrin::UpdateBatchResponse& batch = got.response;
    const bool refusedHere = batch.Error && IsRefusedCredential(*batch.Error);
    if (refusedHere && !refused_) {
      refused_ = batch.Error;
      passRequests_.Close();  // no new payload
    } else if (batch.Error && !refusedHere) {
      Log(batch.Error->message + ". Check log for details");
    }
    std::size_t rows = batch.SuccessPids.size() + batch.FailedPids.size();
    std::size_t notListed = 0;
    // A refused batch has no rows and no counts line (nothing was sent);
    // should it list passes all the same, they get their rows.
    if (!refusedHere || rows > 0) WriteRows(writer_, clock_, batch);
    *left = Unsettled(current.ids[got.batch], batch, writer_, &notListed);
    rows += notListed;
    // The rows reach the file before the line that counts them.
    if (!refusedHere || rows > 0) result_.Flush();
    // Once the last result is in the file, the next payload goes out at once;
    // the lines about this one follow, before its own.
    if (last && next_ && next_->ready() && GoesOn(current)) {
      try {
        Start(*next_, stop_.inFlight);
      } catch (const std::bad_alloc&) {
        // Started in its turn instead, when nothing is in flight.
      }
    }
    if (!refusedHere) {
      Log("Current batch records succeeded: " + std::to_string(batch.SuccessPids.size()) +
          ". Current batch records failed: " + std::to_string(batch.FailedPids.size() + notListed) +
          ".");
    }
    progress::Written(batch.SuccessPids.size(), batch.FailedPids.size() + notListed);
    return rows;
  }

  // Ahead of time, the next payload is made ready to go, if the reading task
  // has it; not while the current payload's requests are still going out.
  void MakeNextReady(const Payload& current) {
    if (next_ || !GoesOn(current)) return;
    std::optional<ChannelPayload> following = passRequests_.TryReceive();
    if (!following) return;
    next_.emplace();
    next_->read = std::move(*following);
    // While batches are in flight, running out of memory must not end the
    // run: the payload is then made ready in its turn instead.
    try {
      if (!next_->read.Error) MakeReady(*next_);
    } catch (const std::bad_alloc&) {
      next_->prepared.clear();
      next_->ids.clear();
    }
  }

  // An end before any pass was sent: no list of what remains.
  RunEnd EndBeforeWork(RunEnd::Kind kind, std::string message) {
    RunEnd end{kind, handled_, std::nullopt, ""};
    if (kind == RunEnd::kInputFailed) end.error = velrin::Error{std::move(message)};
    if (std::optional<std::string> fatal = result_.Finish()) {
      end.kind = RunEnd::kWriteFailed;
      end.fatal = std::move(*fatal);
    }
    return end;
  }

  // Every other end: the rows synced, then remaining.csv written.
  RunEnd End(RunEnd::Kind kind, bool readerDone = false) {
    RunEnd end{kind, handled_, std::nullopt, ""};
    std::optional<std::string> fatal = result_.Finish();
    ListTheRest(readerDone);
    if (fatal) {
      end.kind = RunEnd::kWriteFailed;
      end.fatal = std::move(*fatal);
    }
    return end;
  }

  // The passes not sent when the run stops: the next payload's, those still
  // queued, and the rest of the input, which the reading task lists when the
  // input is a file it can read to its end without waiting. Then
  // remaining.csv is written.
  void ListTheRest(bool readerDone) {
    if (next_) {
      if (next_->ids.empty()) next_->ids = IdsOf(next_->read);
      AddAll(*remaining_, next_->ids);
      readerDone = readerDone || next_->read.DoneReading || next_->read.Error.has_value();
      next_.reset();
    }
    passRequests_.Close();
    while (std::optional<ChannelPayload> queued = passRequests_.TryReceive()) {
      AddAll(*remaining_, IdsOf(*queued));
      readerDone = readerDone || queued->DoneReading || queued->Error.has_value();
    }
    if (!readerDone) {
      struct stat input {};
      if (::stat(csvPath.c_str(), &input) == 0 && S_ISREG(input.st_mode)) {
        rest_.toReader.Send(std::move(remaining_));
        std::optional<std::unique_ptr<RemainingList>> back = rest_.back.Receive();
        // A reading task that failed does not take the list: it is still here.
        if (!back) back = rest_.toReader.TryReceive();
        if (back) remaining_ = std::move(*back);
      } else {
        rest_.toReader.Close();
        Log("remaining.csv does not list the passes that had not been read from the input "
            "yet: it is not a regular file");
      }
    }
    if (remaining_ == nullptr) return;
    progress::Remaining(remaining_->count());
    if (velrin::MaybeError err = remaining_->Commit()) {
      Log("could not write remaining.csv: " + err->message);
    }
  }

  Channel<ChannelPayload>& passRequests_;
  StopState& stop_;
  ResultFile& result_;
  CsvWriter& writer_;
  std::unique_ptr<RemainingList>& remaining_;  // lent to the reading task at the end
  RestOfInput& rest_;
  RowClock clock_;
  // The next payload, taken while the one before is in flight and made ready
  // to send; started as soon as the last result before it is written, or
  // listed as remaining if the run stops there.
  std::optional<Payload> next_;
  velrin::MaybeError refused_;
  std::int64_t handled_ = 0;
};

// Turns how the run ended into its last log line, the error processCsv
// returns, or the fatal line that ends the process.
velrin::MaybeError Report(const RunEnd& end) {
  const std::string handled = std::to_string(end.handled);
  switch (end.kind) {
    case RunEnd::kFinished:
      Log("Invalidating finished. Total records processed: " + handled + ".");
      return std::nullopt;
    case RunEnd::kInterrupted:
      Log("Interrupted: stopped after the batches in flight. Total records processed: " + handled +
          ".");
      return std::nullopt;
    case RunEnd::kRefused:
      return end.error;
    case RunEnd::kNoPasses:
      return velrin::MakeError("Batch size is 0");
    case RunEnd::kInputFailed:
      Fatal(kReadFailurePrefix + end.error->message);
    case RunEnd::kWriteFailed:
      Fatal(end.fatal);
  }
  return std::nullopt;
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
    return Report(PayloadRun(*passRequests, *stop, result, remaining, *rest).Run());
  } catch (const std::bad_alloc&) {
    // The rows already taken reach the file, or standard error, first.
    if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
    throw;
  }
}

}  // namespace tarnwell
