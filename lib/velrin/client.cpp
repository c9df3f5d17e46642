// The client's event loop: tasks, timers, the handle pool, the transfers in
// flight and those held for their server's protocol, the limit on a TLS
// handshake and the watchdog against a loop that spins.
#include "velrin/client.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "velrin/call_out.h"
#include "velrin/service_reach.h"
#include "velrin/tls_library.h"

namespace velrin::internal {
namespace {

// Set on the I/O thread alone: its own client.
thread_local Client* tIoClient = nullptr;

// The running client, if any.
std::mutex gClientMu;
Client* gClient = nullptr;

// How many connections fit under the limit on open files: every connection
// takes a descriptor, and the run needs a few more of its own (the input,
// result.csv, libcurl's wake-up pair, a name lookup's).
std::size_t ConnectionsWithinFileLimit(std::size_t wanted) {
  constexpr rlim_t kKeptForTheRun = 8;
  wanted = std::clamp<std::size_t>(wanted, 1, 1 << 16);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  if (files.rlim_cur <= kKeptForTheRun) return 1;
  return static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur - kKeptForTheRun, wanted));
}

// Tells a loop that spins without progress from a busy one.
class Watchdog {
 public:
  // Called once a round; true when rounds have gone on without waiting and
  // without any transfer finishing for a whole second, many to the second.
  bool Wedged(bool progressed, std::chrono::steady_clock::time_point now) {
    if (progressed || rounds_ == 0) {
      rounds_ = progressed ? 0 : 1;
      since_ = now;
      return false;
    }
    ++rounds_;
    if (now - since_ < std::chrono::seconds(1) || rounds_ < kRoundsPerSecond) return false;
    rounds_ = 0;
    return true;
  }

 private:
  static constexpr long kRoundsPerSecond = 20'000;
  long rounds_ = 0;
  std::chrono::steady_clock::time_point since_;
};

constexpr int kIdleMs = 1000;
constexpr char kStopped[] = "the client stopped";
constexpr int kRecheckMs = 4;

}  // namespace

Client* Client::Get(std::string* error, const ClientOptions& options) {
  // The I/O thread keeps its own client, also while it stops.
  if (tIoClient != nullptr) return tIoClient;
  std::lock_guard<std::mutex> lock(gClientMu);
  if (gClient == nullptr) gClient = Start(options, error);
  return gClient;
}

void Client::Stop() {
  if (tIoClient != nullptr) return;
  Client* client;
  {
    std::lock_guard<std::mutex> lock(gClientMu);
    client = std::exchange(gClient, nullptr);
  }
  if (client == nullptr) return;
  client->stopping_.store(true);
  curl_multi_wakeup(client->multi_);
  client->thread_.join();
  delete client;
}

Client::~Client() {
  idleEasy_.clear();
  curl_multi_cleanup(multi_);
}

bool Client::OnIoThread() { return tIoClient != nullptr; }

EasyHandle Client::TakeEasy() {
  if (idleEasy_.empty()) return NewEasy(reach().connectTimeout);
  EasyHandle easy = std::move(idleEasy_.back());
  idleEasy_.pop_back();
  return easy;
}

bool Client::SetUp(TransferPtr& t) {
  if (t->easy != nullptr) return true;  // held, and now added again
  t->easy = TakeEasy();
  const char* failure = "cannot create a request";
  if (t->easy != nullptr) {
    bool prepared = false;
    try {
      prepared = Prepare(t.get(), reach());
    } catch (const std::bad_alloc&) {
    }
    if (prepared) return true;
    // Not back to the pool: the handle may hold part of this request.
    t->easy.reset();
    failure = "out of memory";
  }
  HttpDone done = std::move(t->done);
  t.reset();
  // A handle that cannot be made or filled in: libcurl ran out of memory.
  CallOut(done, HttpResult{std::nullopt, OutOfMemoryError(failure)});
  return false;
}

TransferPtr Client::Send(TransferPtr t) {
  if (tIoClient != nullptr) {
    Add(std::move(t));
    return nullptr;
  }
  Posted posted{nullptr, std::move(t)};
  try {
    bool wake;
    {
      base::MutexLock lock(&mu_);
      wake = posted_.empty();
      posted_.push_back(std::move(posted));
    }
    if (wake) curl_multi_wakeup(multi_);
    return nullptr;
  } catch (const std::bad_alloc&) {
    return std::move(posted.transfer);
  }
}

bool Client::Post(IoTask task) {
  try {
    if (tIoClient != nullptr) {
      local_.push_back(std::move(task));
      return true;
    }
    bool wake;
    {
      base::MutexLock lock(&mu_);
      wake = posted_.empty();
      posted_.push_back({std::move(task), nullptr});
    }
    if (wake) curl_multi_wakeup(multi_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Client::PostAfter(std::chrono::milliseconds delay, IoTask task) {
  const auto due = std::chrono::steady_clock::now() + delay;
  if (tIoClient == nullptr) {
    try {
      return Post(
          [this, due, task = std::move(task)]() mutable { AddTimer(due, std::move(task)); });
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return AddTimer(due, std::move(task));
}

Client* Client::Start(const ClientOptions& options, std::string* error) {
  if (std::optional<std::string> mismatch = CheckTlsLibrary()) {
    *error = std::move(*mismatch);
    return nullptr;
  }
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    *error = curl_easy_strerror(rc);
    return nullptr;
  }
  std::unique_ptr<Client> client(new (std::nothrow) Client());
  CURLM* multi = client != nullptr ? curl_multi_init() : nullptr;
  if (multi == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  client->multi_ = multi;
  client->reach_ = options.reach;
  const std::size_t connections = ConnectionsWithinFileLimit(options.maxConnections);
  client->maxConnections_ = connections;
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  try {
    // Room for the usual load, so that a run short of memory still goes on.
    {
      base::MutexLock lock(&client->mu_);
      client->posted_.reserve(connections);
    }
    client->local_.reserve(connections);
    client->timers_.reserve(connections);
    client->running_.reserve(connections);
    client->finished_.reserve(connections);
    client->held_.reserve(connections);
    client->releasing_.reserve(connections);
    client->stalled_.reserve(connections);
    Client* const started = client.get();
    client->thread_ = std::thread([started] { started->Loop(); });
  } catch (const std::exception& e) {
    *error = std::string("could not start the I/O thread: ") + e.what();
    return nullptr;
  }
  return client.release();  // until Stop()
}

// Keeps an easy handle, its shared options in place, for the next transfer.
void Client::ReturnEasy(EasyHandle easy) {
  Unhook(easy.get());
  try {
    idleEasy_.push_back(std::move(easy));
  } catch (const std::bad_alloc&) {
    // `easy` is cleaned up as it goes.
  }
}

void Client::Run(Posted& posted) {
  if (posted.transfer != nullptr) {
    Add(std::move(posted.transfer));
  } else {
    CallOut(posted.task);
  }
}

bool Client::RunQueued() {
  {
    base::MutexLock lock(&mu_);
    handed_.swap(posted_);
  }
  const bool ran = !handed_.empty() || !local_.empty();
  for (Posted& posted : handed_) Run(posted);
  handed_.clear();
  // Tasks queued by this thread itself, in the round before or just now.
  while (!local_.empty()) {
    tasks_.swap(local_);
    for (IoTask& task : tasks_) CallOut(task);
    tasks_.clear();
  }
  return ran;
}

void Client::Loop() {
  tIoClient = this;
  Watchdog watchdog;
  bool active = false;  // the last poll saw a socket ready
  for (;;) {
    if (stopping_.load()) return Shutdown();
    RunQueued();
    auto now = std::chrono::steady_clock::now();
    RunDueTimers(now);

    int running = 0;
    added_ = false;
    if (const CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK) {
      // Out of memory, mostly: what was in flight cannot go on.
      FailAll(CURLE_OUT_OF_MEMORY, curl_multi_strerror(rc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* const t = static_cast<Transfer*>(priv);
      try {
        finished_.push_back({t, msg->data.result});
      } catch (const std::bad_alloc&) {
        // Done without its answer rather than never done.
        Finish(Remove(t), CURLE_OUT_OF_MEMORY, nullptr);
      }
    }
    const bool finished = !finished_.empty();
    // Callbacks run once libcurl has said all it had to say this round;
    // what they start is added for the next.
    for (const auto& [t, result] : finished_) Finish(Remove(t), result, nullptr);
    finished_.clear();
    const bool learned = protocols_.TakeLearned();
    if (std::exchange(probeEnded_, false) || learned) ReleaseHeld();
    EndStalledHandshakes(std::chrono::steady_clock::now());
    EndSilentTransfers(std::chrono::steady_clock::now());
    // New transfers and this thread's own tasks go ahead without waiting.
    if (added_ || !local_.empty()) continue;

    const auto before = std::chrono::steady_clock::now();
    int timeoutMs = PollTimeoutMs(before);
    if (handshakeDue_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*handshakeDue_ - before).count();
      timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, timeoutMs));
    }
    // libcurl 8.14 can keep input it has read from a connection without
    // handling it or asking to be driven again, and no poll wakes for it:
    // while transfers are in flight, a round that read or ended something
    // is followed by another after a short wait at most.
    if (!running_.empty() && (finished || active)) timeoutMs = std::min(timeoutMs, kRecheckMs);
    int ready = 0;
    if (const CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, timeoutMs, &ready);
        rc != CURLM_OK) {
      FailAll(CURLE_OUT_OF_MEMORY, curl_multi_strerror(rc));
      // Whatever failed, never spin: wait a little before the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    now = std::chrono::steady_clock::now();
    active = ready > 0;
    const bool waited = now - before > std::chrono::milliseconds(1);
    if (watchdog.Wedged(finished || waited || running_.empty(), now)) {
      // libcurl asks to be run again at once, round after round, and no
      // transfer moves: a state it cannot leave, such as an allocation
      // that keeps failing. Fail what is in flight rather than spin.
      FailAll(CURLE_OUT_OF_MEMORY, "no progress (out of memory?)");
    }
  }
}

void Client::Shutdown() {
  stopped_ = true;
  // What runs now may queue more (a resend, a batch's single updates), each
  // of which ends at once; a bounded number of rounds sees it all through.
  for (int round = 0; round < 1000; ++round) {
    const bool ran = RunQueued();
    if (!ran && timers_.empty() && running_.empty() && held_.empty()) return;
    // Timers are not waited for.
    RunDueTimers(std::chrono::steady_clock::time_point::max());
    for (TransferPtr& t : std::exchange(held_, {})) {
      Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, kStopped);
    }
    FailAll(CURLE_ABORTED_BY_CALLBACK, kStopped);
  }
}

bool Client::AddTimer(std::chrono::steady_clock::time_point due, IoTask task) {
  try {
    timers_.push_back({due, nextTimerSeq_++, std::move(task)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::push_heap(timers_.begin(), timers_.end(), Later);
  return true;
}

void Client::RunDueTimers(std::chrono::steady_clock::time_point now) {
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), Later);
    IoTask task = std::move(timers_.back().task);
    timers_.pop_back();
    CallOut(task);
  }
}

// At most a second, and no later than the next timer, rounded up so that a
// timer never fires early.
int Client::PollTimeoutMs(std::chrono::steady_clock::time_point now) const {
  if (timers_.empty()) return kIdleMs;
  const auto left = timers_.front().due - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, kIdleMs));
}

void Client::Add(TransferPtr t) {
  if (!SetUp(t)) return;
  if (stopped_) return Finish(std::move(t), CURLE_ABORTED_BY_CALLBACK, kStopped);
  t->protocols = &protocols_;
  if (Http2Sound()) {
    const Protocol seen = protocols_.Seen(t->origin);
    if (seen == Protocol::kUnknown && ProbeRunning(t->origin)) {
      try {
        held_.push_back(std::move(t));
        return;
      } catch (const std::bad_alloc&) {
        // Sent at once instead, waiting for the connection being opened.
      }
    }
    t->probe = seen == Protocol::kUnknown;
    curl_easy_setopt(t->easy.get(), CURLOPT_PIPEWAIT, seen == Protocol::kHttp1 ? 0L : 1L);
  }
  added_ = true;
  t->lastHeard = std::chrono::steady_clock::now();
  curl_easy_setopt(t->easy.get(), CURLOPT_PRIVATE, t.get());
  if (const CURLMcode rc = curl_multi_add_handle(multi_, t->easy.get()); rc != CURLM_OK) {
    Finish(std::move(t), CURLE_FAILED_INIT, curl_multi_strerror(rc));
    return;
  }
  CURL* const easy = t->easy.get();
  try {
    running_.push_back(std::move(t));
  } catch (const std::bad_alloc&) {
    curl_multi_remove_handle(multi_, easy);
    Finish(std::move(t), CURLE_OUT_OF_MEMORY, nullptr);
    return;
  }
  // The first request after a quiet spell leaves at once, before the ones
  // handed over with it are set up and added: the server starts on it that
  // much sooner. (Driving libcurl after every addition would cost a pass over
  // every transfer each time.)
  if (running_.size() == 1) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return;  // the loop's next round says why
  }
}

// libcurl bounds connecting and the TLS handshake together (30 s); the
// handshake has a bound of its own, counted from its start, as soon as the
// TCP connection is made (libcurl reports no time for that before the
// handshake is done): a peer that accepts the connection and never answers
// the ClientHello must not hold a request for the whole 30 s.
// Ends the transfers whose handshake has run past the limit, and notes when
// the next one would (handshakeDue_), for the poll not to sleep past it.
void Client::EndStalledHandshakes(std::chrono::steady_clock::time_point now) {
  handshakeDue_.reset();
  stalled_.clear();
  const std::chrono::milliseconds limit = reach().tlsHandshakeLimit;
  for (const TransferPtr& t : running_) {
    // Only the transfer that opens a connection waits for its handshake; one
    // that waits for a shared connection has none of its own.
    if (t->connectionReady || t->handshake == nullptr || !t->handshake->at) continue;
    curl_off_t sent = 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(t->easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (sent > 0 || handshaken > 0) {
      t->connectionReady = true;
      continue;
    }
    const auto due = *t->handshake->at + limit;
    if (due <= now) {
      try {
        stalled_.push_back(t.get());
      } catch (const std::bad_alloc&) {
        // Looked at again in the next round.
      }
    } else if (!handshakeDue_ || due < *handshakeDue_) {
      handshakeDue_ = due;
    }
  }
  for (Transfer* t : stalled_) {
    TransferPtr owned = Remove(t);
    char message[CURL_ERROR_SIZE];
    snprintf(message, sizeof message, "TLS handshake timed out after %lld milliseconds",
             static_cast<long long>(limit.count()));
    Finish(std::move(owned), CURLE_OPERATION_TIMEDOUT, message);
  }
  stalled_.clear();
}

void Client::EndSilentTransfers(std::chrono::steady_clock::time_point now) {
  const std::chrono::milliseconds limit = reach().silenceLimit;
  stalled_.clear();
  for (const TransferPtr& t : running_) {
    if (now - t->lastHeard < limit) continue;
    try {
      stalled_.push_back(t.get());
    } catch (const std::bad_alloc&) {
      // Looked at again in the next round.
    }
  }
  for (Transfer* t : stalled_) {
    TransferPtr owned = Remove(t);
    char message[CURL_ERROR_SIZE];
    snprintf(message, sizeof message, "no answer: nothing received for %lld seconds",
             static_cast<long long>(limit.count() / 1000));
    Finish(std::move(owned), CURLE_OPERATION_TIMEDOUT, message);
  }
  stalled_.clear();
}

TransferPtr Client::Remove(Transfer* t) {
  curl_multi_remove_handle(multi_, t->easy.get());
  const auto it = std::find_if(running_.begin(), running_.end(),
                               [t](const TransferPtr& r) { return r.get() == t; });
  TransferPtr owned = std::move(*it);
  running_.erase(it);
  return owned;
}

bool Client::ProbeRunning(std::string_view origin) const {
  return std::any_of(running_.begin(), running_.end(),
                     [origin](const TransferPtr& t) { return t->probe && t->origin == origin; });
}

// Sends what waited for a server's protocol, once it is known or the request
// that was to tell it has ended.
void Client::ReleaseHeld() {
  std::optional<FailedConnection> failed = std::exchange(failedConnection_, std::nullopt);
  if (held_.empty()) return;
  releasing_.swap(held_);
  for (TransferPtr& t : releasing_) {
    if (failed && t->origin == failed->origin) {
      t->connectCode = failed->connectCode;
      Finish(std::move(t), failed->result, failed->message.c_str());
    } else {
      Add(std::move(t));
    }
  }
  releasing_.clear();
}

void Client::FailAll(CURLcode result, const char* why) {
  for (TransferPtr& t : std::exchange(running_, {})) {
    curl_multi_remove_handle(multi_, t->easy.get());
    Finish(std::move(t), result, why);
  }
  running_.reserve(maxConnections_);
}

// Ends a transfer that is no longer in the multi handle: its easy handle goes
// back to the pool, the transfer is destroyed, and its callback gets the
// outcome.
void Client::Finish(TransferPtr t, CURLcode result, const char* message) {
  t->result = result;
  if (message != nullptr && t->errorBuffer[0] == '\0') {
    snprintf(t->errorBuffer, sizeof t->errorBuffer, "%s", message);
  }
  if (t->probe) {
    probeEnded_ = true;
    curl_off_t handshaken = 0;
    long connectCode = 0;
    if (t->easy != nullptr) {
      curl_easy_getinfo(t->easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshaken);
      curl_easy_getinfo(t->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
    }
    if (result != CURLE_OK && result != CURLE_OUT_OF_MEMORY && !t->headComplete &&
        handshaken == 0) {
      try {
        failedConnection_ = FailedConnection{
            std::string(t->origin), result, connectCode,
            t->errorBuffer[0] != '\0' ? t->errorBuffer : curl_easy_strerror(result)};
      } catch (const std::bad_alloc&) {
        // The held transfers then try on their own.
      }
    }
  }
  HttpResult outcome;
  try {
    outcome = Outcome(*t);
  } catch (const std::bad_alloc&) {
    outcome = {std::nullopt, OutOfMemoryError()};
  }
  ReturnEasy(std::move(t->easy));
  HttpDone done = std::move(t->done);
  t.reset();
  CallOut(done, std::move(outcome));
}

}  // namespace velrin::internal
