// The dispatcher: the run's threads and files set up, and the run.
#include "dispatcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "channel.h"
#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "payload_run.h"
#include "reader_task.h"
#include "reading_thread.h"
#include "remaining.h"
#include "result_file.h"
#include "service.h"
#include "shared_dir.h"
#include "velrin/http.h"

namespace tarnwell {
namespace {

// The input may well be an earlier result.csv, which creating this run's
// result file would empty before it is read. Why the run must not go on then.
std::optional<std::string> OverwritesInput(const std::string& csvPath) {
  struct stat input = {};
  struct stat result = {};
  if (::stat(csvPath.c_str(), &input) != 0 || ::stat(kResultFile, &result) != 0) return {};
  if (input.st_dev != result.st_dev || input.st_ino != result.st_ino) return {};
  return "the input " + csvPath + " is the same file as " + CurrentDirectory() + "/" + kResultFile +
         ", which this run would overwrite; copy the input elsewhere and give " + "that path";
}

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
          " in flight to write their rows, as long as answers keep coming. ";
  // A second hang-up is no way to end it: a closed terminal sends two.
  switch (sig) {
    case SIGINT:
      line += "Ctrl-C again";
      break;
    case SIGTERM:
      line += "SIGTERM again";
      break;
    default:
      line += "kill -TERM " + std::to_string(::getpid());
      break;
  }
  return line + " ends at once; their passes then go to remaining.csv without rows.";
}

RunEnd CannotStart(std::string fatal) { return {RunEnd::CannotStart{std::move(fatal)}}; }

RunEnd InputFailed(std::string message) { return {RunEnd::InputFailed{std::move(message)}}; }

// The client while a run lives: started before anything is touched, and
// stopped, its I/O thread joined, once the run is over.
class RunningClient {
 public:
  RunningClient() = default;
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;
  ~RunningClient() {
    if (started_) velrin::StopHttpClient();
  }

  velrin::MaybeError Start(const velrin::ServiceReach& reach) {
    // One connection for each batch of a payload in flight.
    velrin::MaybeError err =
        velrin::StartHttpClient({.maxConnections = kBatchesPerPayload, .reach = reach});
    started_ = !err;
    return err;
  }

 private:
  bool started_ = false;
};

// One run, from its threads' start to its end. It owns what the run is made
// of: the client, the reading task's thread, the queues between them and
// the run's files; by the time it is destroyed, nothing of it runs.
class Run {
 public:
  Run(const RunSettings& settings, Service& service) : settings_(settings), service_(service) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the run's threads, waits for the input's first read, opens the
  // run's files and runs the payloads. Everything it opens is closed, and a
  // list of what remains that was not written is removed, by the time it
  // returns how the run ended.
  RunEnd Go();

 private:
  void AnswerSignals();

  const RunSettings& settings_;
  Service& service_;
  // Shared with the signal-watching thread, which outlives the run.
  std::shared_ptr<Channel<ChannelPayload>> passRequests_ =
      std::make_shared<Channel<ChannelPayload>>(1);
  std::shared_ptr<ReadingStarted> started_ = std::make_shared<ReadingStarted>();
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
  RestOfInput rest_;
  // Stopped and joined in this order, after the run: the reading thread
  // first, while the queues it uses are still there, then the client.
  RunningClient client_;
  ReadingThread reader_;
};

void Run::AnswerSignals() {
  // The first signal is answered at once; then the reading stops and the
  // dispatcher, if it waits for a payload, wakes up. The line comes first, so
  // that it stands above the lines of the run's end.
  interrupt::OnFirstSignal(
      [passRequests = passRequests_, started = started_, stop = stop_](int sig) {
        if (!started->Interrupt()) {
          progress::Stopping();
          Log(StoppingLine(sig, stop->inFlight.load()));
        }
        stop->requested.store(true);
        passRequests->Close();
      });
  // A second signal: the run waits for nothing more, and the process ends
  // once remaining.csv is written, or when its patience runs out.
  interrupt::OnSecondSignal([stop = stop_](std::chrono::milliseconds patience) {
    stop->abandon.store(true);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!stop->listed.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

RunEnd Run::Go() {
  AnswerSignals();
  // Every thread of the run starts before result.csv is touched, so a
  // process short of threads or memory stops with the last record intact.
  if (velrin::MaybeError err = client_.Start(settings_.limits.reach)) {
    return CannotStart("could not start the run: " + err->message);
  }
  if (std::optional<std::string> why = reader_.Start(
          settings_.csvPath, *passRequests_, [started = started_](bool ok) { started->Set(ok); },
          rest_)) {
    return CannotStart("could not start the run: no thread for the reading task: " + *why);
  }
  progress::BeginRun();

  // A mistyped path must not empty the last run's record: result.csv waits
  // until the input has given its first read. An input that never gives it
  // (a pipe with no writer yet, an endless first line) still yields to the
  // first signal.
  switch (started_->Wait()) {
    case ReadingStarted::kInterrupted:
      return {RunEnd::Interrupted{}};
    case ReadingStarted::kFailed: {
      std::optional<ChannelPayload> failure = passRequests_->Receive();
      if (failure && failure->OutOfMemory) return {RunEnd::OutOfMemory{}};
      if (failure && failure->Error) return InputFailed(failure->Error->message);
      return InputFailed("reading stopped unexpectedly");
    }
    case ReadingStarted::kOk:
    case ReadingStarted::kWaiting:
      break;
  }
  // Stopped before anything was sent: the last run's record stays as it is.
  if (stop_->requested.load()) return {RunEnd::Interrupted{}};
  if (std::optional<std::string> why = OverwritesInput(settings_.csvPath)) {
    return InputFailed(std::move(*why));
  }
  // Both files are checked before either is touched.
  for (const char* name : {kResultFile, kRemainingFile}) {
    if (std::optional<std::string> why = RefusedInSharedDirectory(name)) {
      return CannotStart(std::string("could not create results.csv for writing results: ") + *why);
    }
  }
  std::string whyNot;
  std::unique_ptr<RemainingList> remaining = RemainingList::Create(&whyNot);
  if (remaining == nullptr) return CannotStart("could not create remaining.csv: " + whyNot);
  const int fd = OpenResultFile(&whyNot);
  if (fd < 0) return CannotStart(std::move(whyNot));
  ResultFile result(fd, [passRequests = passRequests_] { passRequests->Close(); });
  // The directory's lock is held: an earlier list must not pass for this run's.
  if (std::optional<std::string> why = remaining->TakeOverDirectory()) {
    return CannotStart(std::move(*why));
  }
  try {
    RunEnd end = RunPayloads(settings_, service_, *passRequests_, *stop_, result,
                             std::move(remaining), rest_);
    stop_->listed.store(true);
    return end;
  } catch (const std::bad_alloc&) {
    // The rows already taken reach the file, or standard error, first.
    if (std::optional<std::string> fatal = result.Finish()) Fatal(*fatal);
    throw;
  }
}

}  // namespace

RunEnd processCsv(const RunSettings& settings) { return Run(settings, PassService()).Go(); }

}  // namespace tarnwell
