// The client's event loop: one libcurl multi handle driven by one I/O thread.
//
// A calling thread fills in a transfer (its URL, headers and body) and hands
// it over; from then on the I/O thread owns it: it sets it up on an easy
// handle from its pool, drives it, and calls its callback when it is done. Between rounds of
// libcurl the loop runs the tasks and timers of io_thread.h and ends transfers whose TLS handshake
// has run too long. The multi handle owns the connection cache, so connections are kept alive
// across calls and threads, HTTP/1.1 connections are capped at ClientOptions::maxConnections, and
// HTTP/2 transfers wait for (CURLOPT_PIPEWAIT) and share one multiplexed connection.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "velrin/client_options.h"
#include "velrin/io_thread.h"
#include "velrin/protocols.h"
#include "velrin/service_reach.h"
#include "velrin/transfer.h"

namespace velrin::internal {

using TransferPtr = std::unique_ptr<Transfer>;

// The process's client: started on first use, and running until Stop().
class Client {
 public:
  // Where the service is, and the limits on reaching it, as it was started.
  const Reach& reach() const { return ReachOf(reach_); }

  // The running client, started now with `options` if none runs; null, with
  // *error set, when it could not be started. The options of a client that
  // already runs are not changed. On the I/O thread, its own client.
  static Client* Get(std::string* error, const ClientOptions& options = {});

  // Stops the running client, if any, and joins its I/O thread: the tasks
  // and timers queued run at once, and every transfer still in flight or
  // handed over meanwhile ends with "the client stopped". No other thread may
  // send through it while it stops; the next Get() starts a new one. Does
  // nothing on the I/O thread itself.
  static void Stop();

  ~Client();

  // Whether the calling thread is the I/O thread.
  static bool OnIoThread();

  // Hands a transfer to the I/O thread, which owns it from now on: there it
  // is set up on an easy handle and added. On the I/O thread itself that is
  // done at once. When memory is short the transfer is not handed over and
  // comes back.
  TransferPtr Send(TransferPtr t) EXCLUDES(mu_);

  // Queues a task for the I/O thread. From another thread, one wake-up
  // serves every task queued before the I/O thread takes the queue.
  bool Post(IoTask task) EXCLUDES(mu_);

  bool PostAfter(std::chrono::milliseconds delay, IoTask task) EXCLUDES(mu_);

 private:
  Client() = default;

  static Client* Start(const ClientOptions& options, std::string* error);

  // What another thread hands over: a task, or a transfer to add.
  struct Posted {
    IoTask task;
    TransferPtr transfer;
  };

  // A task that waits for its moment. Ordered as a min-heap on (due, seq).
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    IoTask task;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  void Loop() EXCLUDES(mu_);
  // Runs what other threads handed over and the tasks this thread queued
  // itself; whether there was any.
  bool RunQueued() EXCLUDES(mu_);
  // The I/O thread's last work once Stop() has asked it to end.
  void Shutdown() EXCLUDES(mu_);
  void Run(Posted& posted);
  bool AddTimer(std::chrono::steady_clock::time_point due, IoTask task);
  void RunDueTimers(std::chrono::steady_clock::time_point now);
  int PollTimeoutMs(std::chrono::steady_clock::time_point now) const;

  // An easy handle with the shared options set, from the pool or new; null
  // when memory is short.
  EasyHandle TakeEasy();
  // Puts a transfer on an easy handle with its request's options; false when
  // that failed, the transfer ended and its callback told.
  bool SetUp(TransferPtr& t);
  void Add(TransferPtr t);
  void EndStalledHandshakes(std::chrono::steady_clock::time_point now);
  // Ends the transfers that have heard nothing for the reach's silence limit.
  void EndSilentTransfers(std::chrono::steady_clock::time_point now);
  // Takes a transfer out of the multi handle and back from running_.
  TransferPtr Remove(Transfer* t);
  bool ProbeRunning(std::string_view origin) const;
  void ReleaseHeld();
  // Ends every transfer in flight with `result` and `why`.
  void FailAll(CURLcode result, const char* why);
  void Finish(TransferPtr t, CURLcode result, const char* message) EXCLUDES(mu_);
  void ReturnEasy(EasyHandle easy);

  CURLM* multi_ = nullptr;
  std::size_t maxConnections_ = 1;  // as the multi handle was set up
  ServiceReach reach_;              // as the client was started
  std::thread thread_;              // the I/O thread, joined by Stop()
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // the I/O thread's: transfers added now end at once
  // The I/O thread's alone.
  ProtocolMemory protocols_;
  std::vector<TransferPtr> running_;                      // added to multi_
  std::vector<std::pair<Transfer*, CURLcode>> finished_;  // in running_, done this round
  std::vector<IoTask> local_;   // queued by the I/O thread for its next round
  std::vector<Posted> handed_;  // RunQueued's: posted_ as it takes it
  std::vector<IoTask> tasks_;   // RunQueued's: local_ as it runs it
  std::vector<Timer> timers_;   // a heap, see Later
  std::uint64_t nextTimerSeq_ = 0;
  bool added_ = false;                  // a transfer was added since the last curl_multi_perform
  std::vector<TransferPtr> held_;       // waiting for their server's protocol to be known
  std::vector<TransferPtr> releasing_;  // held_ as ReleaseHeld goes through it
  // Set when a probe could not make its connection (no name, no route, a
  // refusal, no TLS): the transfers held behind it fail with its error at
  // once instead of each trying again alone.
  struct FailedConnection {
    std::string origin;
    CURLcode result = CURLE_OK;
    long connectCode = 0;  // the proxy's answer to CONNECT, if it refused
    std::string message;
  };
  std::optional<FailedConnection> failedConnection_;
  bool probeEnded_ = false;
  std::vector<Transfer*> stalled_;  // in running_, EndStalledHandshakes's between its two passes
  std::optional<std::chrono::steady_clock::time_point> handshakeDue_;
  std::vector<EasyHandle> idleEasy_;  // the pool: taken by SetUp, returned by Finish

  // Shared with the threads that hand work over.
  base::Mutex mu_;
  std::vector<Posted> posted_ GUARDED_BY(mu_);
};

}  // namespace velrin::internal
