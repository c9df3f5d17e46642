// The run past its start: payloads in, batches out, rows and the list of what
// remains.
#include "payload_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "csv_writer.h"
#include "file_io.h"
#include "ledger.h"
#include "logger.h"
#include "velrin/passes.h"

namespace tarnwell {
namespace {

// The batch, or one of its passes, failed for want of memory here: the
// passes after it would fail alike, and say nothing of the service.
bool RanOutOfMemory(const velrin::UpdateBatchResponse& result) {
  if (result.Error && result.Error->outOfMemory()) return true;
  return std::any_of(result.FailedPids.begin(), result.FailedPids.end(),
                     [](const velrin::FailedPass& pass) { return pass.Error.outOfMemory(); });
}

// A batch's result, and which batch of its payload it is.
struct BatchResult {
  std::size_t batch = 0;
  velrin::UpdateBatchResponse response;
};
using ResultQueue = Channel<BatchResult>;

// Where the reading stood when a payload was read: whether it is the input's
// last, and the passes read up to it.
struct ReadingMark {
  bool doneReading = false;
  std::int64_t passesRead = 0;
};

// A payload in the dispatcher's hands goes through three states, each a type
// of its own, by the transitions below: taken from the reading task, made
// ready to send (encoded, hashed and signed), then in flight until its last
// result is handled.
struct TakenPayload {
  ChannelPayload read;
};
struct ReadyPayload {
  ReadingMark mark;
  PayloadIds ids;                               // its passes, batch by batch
  std::vector<velrin::PreparedBatch> prepared;  // one per batch, none empty
};
struct PayloadInFlight {
  ReadingMark mark;
  Ledger::Payload* passes = nullptr;     // in the ledger until its last result
  std::shared_ptr<ResultQueue> results;  // one slot per batch
};
using Payload = std::variant<TakenPayload, ReadyPayload, PayloadInFlight>;

// Whether a taken payload has batches to send.
bool HasBatches(const TakenPayload& taken) {
  return !taken.read.Error && !taken.read.Batches.empty();
}

// Encodes, hashes and signs every batch of a payload that has batches, by
// `service` with the credentials of `settings`, keeping the ids of its passes. Should memory
// run out, it throws before any batch is taken, and `taken` is as it was (a
// batch that cannot be made ready for want of memory carries that error
// instead).
ReadyPayload MakeReady(TakenPayload& taken, Service& service, const RunSettings& settings) {
  ReadyPayload ready;
  ready.mark = {taken.read.DoneReading, taken.read.TotalPassRecordsRead};
  ready.ids = IdsOf(taken.read.Batches);
  ready.prepared.reserve(taken.read.Batches.size());
  for (velrin::BatchUpdatePayload& batch : taken.read.Batches) {
    ready.prepared.push_back(service.Prepare(std::move(batch), settings));
  }
  return ready;
}

// Starts every batch of a payload made ready, its passes entered in the
// ledger. The result queue has one slot per batch, so the I/O thread, which
// puts each result there as its batch ends, never waits for the dispatcher.
// Should memory run out, it throws before any batch is started, and `ready`
// is as it was.
PayloadInFlight Start(ReadyPayload& ready, Service& service, Ledger& ledger,
                      std::atomic<std::size_t>& inFlight) {
  PayloadInFlight flight;
  flight.mark = ready.mark;
  flight.results = std::make_shared<ResultQueue>(ready.prepared.size());
  velrin::BatchDone done = [results = flight.results](std::size_t batch,
                                                      velrin::UpdateBatchResponse r) {
    results->Send(BatchResult{batch, std::move(r)});
  };
  flight.passes = ledger.Sent(std::move(ready.ids));
  // Nothing from here on throws.
  inFlight.fetch_add(ready.prepared.size());
  service.Start(std::exchange(ready.prepared, {}), std::move(done));
  return flight;
}

// The run, payload after payload: it takes each payload from the reading task,
// starts its batches, writes a row for every pass its results report, and
// keeps the next payload ready meanwhile. It owns the next payload and the
// ledger of every pass sent, from which the rows of passes the answers left
// out and the list of what remains come; the rows go through `result`.
class PayloadRun {
 public:
  PayloadRun(const RunSettings& settings, Service& service, Channel<ChannelPayload>& passRequests,
             StopState& stop, ResultFile& result, std::unique_ptr<RemainingList> remaining,
             RestOfInput& rest)
      : settings_(settings),
        service_(service),
        passRequests_(passRequests),
        stop_(stop),
        result_(result),
        writer_(result.writer()),
        ledger_(result.writer(), std::move(remaining)),
        rest_(rest) {}

  // One payload a round, each step one call: take it (or the next one, taken
  // ahead) and make it ready, start it, take and record its results; then end
  // or go on.
  RunEnd Run() {
    // Reaches the file with the first flush, after the first batch result.
    writer_.WriteRow({"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"});
    for (;;) {
      std::optional<Payload> current = std::exchange(next_, std::nullopt);
      // A payload already in flight has its results taken whatever happened since.
      if (!current || !std::holds_alternative<PayloadInFlight>(*current)) {
        if (std::optional<RunEnd> end = TakeAndMakeReady(current)) return std::move(*end);
      }
      sawBatches_ = true;
      Log("Item received. batch length: " + std::to_string(BatchesOf(*current)));
      if (auto* ready = std::get_if<ReadyPayload>(&*current)) {
        current = Start(*ready, service_, ledger_, stop_.inFlight);
      }
      PayloadInFlight& flight = std::get<PayloadInFlight>(*current);
      TakeResults(flight);
      if (std::optional<RunEnd> end = AfterPayload(flight)) return std::move(*end);
    }
  }

 private:
  // Time after a payload is started by which its requests have gone out. If
  // no result has come by then, the service is slow to answer.
  static constexpr std::chrono::milliseconds kQuietBeforeMakingReady{1};

  // The batches of a payload made ready or in flight (not of one only taken).
  std::size_t BatchesOf(const Payload& payload) const {
    if (const auto* ready = std::get_if<ReadyPayload>(&payload)) return ready->ids.size();
    return ledger_.Batches(*std::get<PayloadInFlight>(payload).passes);
  }

  // No new payload goes out: a signal, or result.csv that failed.
  bool Stopped() const { return stop_.requested.load() || result_.failed(); }

  // Whether the run goes on past `current`, as far as is known now.
  bool GoesOn(const PayloadInFlight& current) const {
    return !halt_ && !current.mark.doneReading && !Stopped();
  }

  // Takes the next payload into *current, unless the next one, taken ahead,
  // is there already, and makes it ready to start. How the run ends instead:
  // stopped, reading failed or ended, or an input with nothing to send.
  std::optional<RunEnd> TakeAndMakeReady(std::optional<Payload>& current) {
    if (!current && !Stopped()) current = Take();
    if (Stopped()) {
      next_ = std::move(current);  // taken, not sent: the first of those remaining
      return End(RunEnd::Interrupted{});
    }
    if (!current) return EndWithoutList(RunEnd::InputFailed{"reading stopped unexpectedly"});
    auto* taken = std::get_if<TakenPayload>(&*current);
    if (taken == nullptr) return std::nullopt;  // made ready ahead of its turn
    if (taken->read.Error) return ReadingFailed(taken->read);
    if (taken->read.Batches.empty()) {
      // A file whose passes filled the earlier payloads exactly ends with an
      // empty last payload: that run is finished, not failed.
      if (taken->read.DoneReading && sawBatches_) {
        handled_ = taken->read.TotalPassRecordsRead;
        return End(RunEnd::Finished{}, true);
      }
      // Nothing to do, and remaining.csv says so.
      return End(RunEnd::NoPasses{}, taken->read.DoneReading);
    }
    current = MakeReady(*taken, service_, settings_);
    return std::nullopt;
  }

  // Once every result of `flight` is handled: how the run ends there, if it does.
  std::optional<RunEnd> AfterPayload(const PayloadInFlight& flight) {
    handled_ = flight.mark.passesRead;
    if (gaveUpInFlight_) return End(RunEnd::Interrupted{});
    if (halt_) return End(std::move(*halt_), flight.mark.doneReading);
    if (flight.mark.doneReading) return End(RunEnd::Finished{}, true);
    Log("Total records processed: " + std::to_string(handled_) + ".");
    return std::nullopt;
  }

  std::optional<Payload> Take() {
    std::optional<ChannelPayload> read = passRequests_.Receive();
    if (!read) return std::nullopt;
    return TakenPayload{std::move(*read)};
  }

  // Takes every result of `current`, also after a refused credential or a
  // failed write: the service may have acknowledged those passes.
  void TakeResults(PayloadInFlight& current) {
    const std::size_t batches = ledger_.Batches(*current.passes);
    gaveUp_ = 0;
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
      if (!got) got = WaitForResult(current);
      if (!got) {
        // Given up after a signal: the batches not yet in are listed whole.
        const std::size_t given = ledger_.GiveUp(*current.passes);
        Log("Gave up on the " + std::to_string(given) + (given == 1 ? " batch" : " batches") +
            " in flight: " +
            (stop_.abandon.load()
                 ? std::string("a second signal")
                 : "nothing was received for " +
                       std::to_string(settings_.limits.stallAfterSignal.count() / 1000) +
                       " s since the signal") +
            "; their passes are listed in remaining.csv");
        stop_.inFlight.fetch_sub(given);
        gaveUpInFlight_ = true;
        break;
      }
      stop_.inFlight.fetch_sub(1);
      Record(current, *got, taken + 1 == batches);
    }
    ledger_.Close(std::exchange(current.passes, nullptr));
  }

  // The next result of `current`. After a signal, the batches in flight are
  // waited for only while they move: once nothing has been received for
  // the stall limit since the signal, or at a second signal, none.
  std::optional<BatchResult> WaitForResult(PayloadInFlight& current) {
    constexpr std::chrono::milliseconds kLookEvery{100};
    for (;;) {
      if (std::optional<BatchResult> got = current.results->ReceiveWithin(kLookEvery)) return got;
      if (stop_.abandon.load()) return std::nullopt;
      if (!stop_.requested.load()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!signalSeenAt_) signalSeenAt_ = now;
      if (now - std::max(*signalSeenAt_, service_.LastHeard()) >=
          settings_.limits.stallAfterSignal) {
        return std::nullopt;
      }
    }
  }

  // Writes the rows of one batch result and logs its counts.
  void Record(const PayloadInFlight& current, const BatchResult& got, bool last) {
    const velrin::UpdateBatchResponse& batch = got.response;
    const bool refusedHere = batch.Error && batch.Error->refusedCredential();
    if (refusedHere) {
      HaltFor(RunEnd::Refused{*batch.Error});
    } else if (batch.Error) {
      Log(batch.Error->message + ". Check log for details");
    }
    // Memory that ran out here would fail the passes after it alike.
    if (RanOutOfMemory(batch)) HaltFor(RunEnd::OutOfMemory{});
    if (batch.Error && batch.Error->kind == velrin::Error::Kind::kProxyRefused) {
      HaltFor(RunEnd::ProxyRefused{*batch.Error});
    }
    // A batch that gave up on the service; when every batch of a payload
    // did, the service cannot be reached and the run says so.
    if (batch.Error && batch.Error->kind == velrin::Error::Kind::kNoAnswer) {
      ++gaveUp_;
      if (last && gaveUp_ == ledger_.Batches(*current.passes)) {
        HaltFor(RunEnd::Unreachable{*batch.Error});
      }
    }
    const Ledger::Written written = ledger_.Record(*current.passes, got.batch, batch, refusedHere);
    // The rows reach the file before the line that counts them; a refused
    // batch that listed nothing has no rows and no counts line (nothing was sent).
    if (!refusedHere || written.succeeded + written.failed > 0) result_.Flush();
    // Once the last result is in the file, the next payload goes out at once;
    // the lines about this one follow, before its own.
    auto* ready = next_ ? std::get_if<ReadyPayload>(&*next_) : nullptr;
    if (last && ready != nullptr && GoesOn(current)) {
      try {
        next_ = Start(*ready, service_, ledger_, stop_.inFlight);
      } catch (const std::bad_alloc&) {
        // Started in its turn instead, when nothing is in flight.
      }
    }
    if (!refusedHere) {
      Log("Current batch records succeeded: " + std::to_string(written.succeeded) +
          ". Current batch records failed: " + std::to_string(written.failed) + ".");
    }
    progress::Written(written.succeeded, written.failed);
  }

  void HaltFor(RunEnd::Way way) {
    if (halt_) return;
    halt_ = std::move(way);
    passRequests_.Close();  // no new payload
  }

  // Ahead of time, the next payload is made ready to go, if the reading task
  // has it; not while the current payload's requests are still going out.
  void MakeNextReady(const PayloadInFlight& current) {
    if (next_ || !GoesOn(current)) return;
    std::optional<ChannelPayload> following = passRequests_.TryReceive();
    if (!following) return;
    next_ = TakenPayload{std::move(*following)};
    auto& taken = std::get<TakenPayload>(*next_);
    if (!HasBatches(taken)) return;
    // While batches are in flight, running out of memory must not end the
    // run: the payload is then made ready in its turn instead.
    try {
      next_ = MakeReady(taken, service_, settings_);
    } catch (const std::bad_alloc&) {
    }
  }

  // Reading stopped part-way: the passes it read and did not send are listed
  // with those of the payloads before them that were not done; the rest of
  // the input is not known.
  RunEnd ReadingFailed(ChannelPayload& failure) {
    ledger_.NotSent(failure.Batches);
    Log("remaining.csv lists the passes read that were not done; those that follow them in the "
        "input are listed nowhere");
    if (failure.OutOfMemory) return End(RunEnd::OutOfMemory{}, true);
    return End(RunEnd::InputFailed{failure.Error ? failure.Error->message : std::string()}, true);
  }

  // An end that writes no list of what remains: reading stopped without a
  // word, so what remains of the input is not known.
  RunEnd EndWithoutList(RunEnd::Way way) {
    if (std::optional<std::string> fatal = result_.Finish()) {
      return {RunEnd::WriteFailed{std::move(*fatal)}, handled_};
    }
    return {std::move(way), handled_};
  }

  // Every other end: the rows synced, then remaining.csv written. Rows that
  // could not be written end the run so, whatever else ended it.
  RunEnd End(RunEnd::Way way, bool readerDone = false) {
    std::optional<std::string> fatal = result_.Finish();
    ListTheRest(readerDone);
    if (fatal) return {RunEnd::WriteFailed{std::move(*fatal)}, handled_};
    return {std::move(way), handled_};
  }

  // The passes not sent when the run stops: the next payload's, those still
  // queued, and the rest of the input, which the reading task lists when the
  // input is a file it can read to its end without waiting. Then
  // remaining.csv is written.
  void ListTheRest(bool readerDone) {
    if (next_) {
      if (const auto* taken = std::get_if<TakenPayload>(&*next_)) {
        ledger_.NotSent(taken->read.Batches);
        readerDone = readerDone || taken->read.DoneReading || taken->read.Error.has_value();
      } else {
        // A payload made ready keeps only its ids; its batches went to
        // `prepared`. One in flight is never left here: its results are
        // always taken first.
        const ReadyPayload& ready = std::get<ReadyPayload>(*next_);
        ledger_.NotSent(ready.ids);
        readerDone = readerDone || ready.mark.doneReading;
      }
      next_.reset();
    }
    passRequests_.Close();
    while (std::optional<ChannelPayload> queued = passRequests_.TryReceive()) {
      ledger_.NotSent(queued->Batches);
      readerDone = readerDone || queued->DoneReading || queued->Error.has_value();
    }
    if (!readerDone) {
      struct stat input = {};
      if (::stat(settings_.csvPath.c_str(), &input) == 0 && S_ISREG(input.st_mode)) {
        rest_.AddTo(ledger_.list());
      } else {
        rest_.Decline();
        Log("remaining.csv does not list the passes that had not been read from the input "
            "yet: it is not a regular file");
      }
    }
    if (velrin::MaybeError err = ledger_.Commit()) {
      Log("could not write remaining.csv: " + err->message);
    }
  }

  const RunSettings& settings_;
  Service& service_;
  Channel<ChannelPayload>& passRequests_;
  StopState& stop_;
  ResultFile& result_;
  CsvWriter& writer_;
  Ledger ledger_;
  RestOfInput& rest_;
  // The next payload, taken while the one before is in flight and made ready
  // to send; started as soon as the last result before it is written, or
  // listed as remaining if the run stops there.
  std::optional<Payload> next_;
  // Why no new payload goes out, once a result has said so: the first reason.
  std::optional<RunEnd::Way> halt_;
  std::size_t gaveUp_ = 0;  // batches of the current payload that gave up on the service
  std::optional<std::chrono::steady_clock::time_point> signalSeenAt_;
  bool gaveUpInFlight_ = false;  // stopped waiting for batches in flight after a signal
  bool sawBatches_ = false;      // a payload with batches was started
  std::int64_t handled_ = 0;
};

}  // namespace

RunEnd RunPayloads(const RunSettings& settings, Service& service, Channel<ChannelPayload>& payloads,
                   StopState& stop, ResultFile& result, std::unique_ptr<RemainingList> remaining,
                   RestOfInput& rest) {
  return PayloadRun(settings, service, payloads, stop, result, std::move(remaining), rest).Run();
}

}  // namespace tarnwell
