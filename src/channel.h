// A bounded queue between threads. Values are moved in and moved out whole:
// after Send the sender no longer has them. Whoever sends or receives must
// keep the queue alive while doing so (share it, or outlive every user).
// Its slots are made with it, so Send and Receive never allocate: a thread
// short of memory still hands its value over.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tarnwell {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : slots_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the queue is full. Returns false, dropping `value`, when the
  // queue has been closed.
  bool Send(T&& value) EXCLUDES(mu_) { return SendOrKeep(value); }

  // As Send, but `value` is taken only when it is sent: when the queue has
  // been closed, it is left as it was, still the sender's.
  bool SendOrKeep(T& value) EXCLUDES(mu_) {
    {
      base::MutexLock lock(&mu_);
      while (!closed_ && count_ == slots_.size()) notFull_.Wait(&mu_);
      if (closed_) return false;
      slots_[(first_ + count_) % slots_.size()].emplace(std::move(value));
      ++count_;
    }
    // Woken after the unlock, the receiver does not block on the lock again.
    notEmpty_.Signal();
    return true;
  }

  // Waits for the next value; none once the queue is closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    std::optional<T> value;
    {
      base::MutexLock lock(&mu_);
      while (!closed_ && count_ == 0) notEmpty_.Wait(&mu_);
      if (count_ == 0) return std::nullopt;
      value = TakeFirst();
    }
    notFull_.Signal();
    return value;
  }

  // As Receive, waiting at most `timeout`: nullopt also when it passes.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveWithin(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<T> value;
    {
      base::MutexLock lock(&mu_);
      while (!closed_ && count_ == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return std::nullopt;
        notEmpty_.WaitFor(&mu_, left);
      }
      if (count_ == 0) return std::nullopt;
      value = TakeFirst();
    }
    notFull_.Signal();
    return value;
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    std::optional<T> value;
    {
      base::MutexLock lock(&mu_);
      if (count_ == 0) return std::nullopt;
      value = TakeFirst();
    }
    notFull_.Signal();
    return value;
  }

  // Values already queued can still be received; no more can be sent.
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    closed_ = true;
    notFull_.SignalAll();
    notEmpty_.SignalAll();
  }

 private:
  // The oldest value; one is queued.
  std::optional<T> TakeFirst() REQUIRES(mu_) {
    std::optional<T> value = std::exchange(slots_[first_], std::nullopt);
    first_ = (first_ + 1) % slots_.size();
    --count_;
    return value;
  }

  base::Mutex mu_;
  base::CondVar notFull_;
  base::CondVar notEmpty_;
  std::vector<std::optional<T>> slots_ GUARDED_BY(mu_);  // a ring: count_ values from first_
  std::size_t first_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnwell
