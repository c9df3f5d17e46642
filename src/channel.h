// A bounded queue between threads. Values are moved in and moved out whole:
// after Send the sender no longer has them. Whoever sends or receives must
// keep the queue alive while doing so (share it, or outlive every user).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwell {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the queue is full. Returns false, dropping `value`, when the
  // queue has been closed.
  bool Send(T value) {
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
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
      notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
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
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tarnwell
