// A bounded queue between threads. Values are moved in and moved out whole:
// after Send the sender no longer has them. Whoever sends or receives must
// keep the queue alive while doing so (share it, or outlive every user).
// Its slots are made with it, so Send and Receive never allocate: a thread
// short of memory still hands its value over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwell {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : slots_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the queue is full. Returns false, dropping `value`, when the
  // queue has been closed.
  bool Send(T&& value) { return SendOrKeep(value); }

  // As Send, but `value` is taken only when it is sent: when the queue has
  // been closed, it is left as it was, still the sender's.
  bool SendOrKeep(T& value) {
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [this] { return closed_ || count_ < slots_.size(); });
      if (closed_) return false;
      slots_[(first_ + count_) % slots_.size()].emplace(std::move(value));
      ++count_;
    }
    // Woken after the unlock, the receiver does not block on the lock again.
    notEmpty_.notify_one();
    return true;
  }

  // Waits for the next value; none once the queue is closed and drained.
  std::optional<T> Receive() {
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [this] { return closed_ || count_ > 0; });
      if (count_ == 0) return std::nullopt;
      value = TakeFirst();
    }
    notFull_.notify_one();
    return value;
  }

  // As Receive, waiting at most `timeout`: nullopt also when it passes.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveWithin(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      if (!notEmpty_.wait_for(lock, timeout, [this] { return closed_ || count_ > 0; }) ||
          count_ == 0) {
        return std::nullopt;
      }
      value = TakeFirst();
    }
    notFull_.notify_one();
    return value;
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) return std::nullopt;
      value = TakeFirst();
    }
    notFull_.notify_one();
    return value;
  }

  // Values already queued can still be received; no more can be sent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  // The oldest value; mu_ held and one queued.
  std::optional<T> TakeFirst() {
    std::optional<T> value = std::exchange(slots_[first_], std::nullopt);
    first_ = (first_ + 1) % slots_.size();
    --count_;
    return value;
  }

  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<std::optional<T>> slots_;  // a ring: count_ values from first_; guarded by mu_
  std::size_t first_ = 0;                // guarded by mu_
  std::size_t count_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

}  // namespace tarnwell
