// How the blocking calls of this library sit on their asynchronous forms:
// the calling thread waits for the one outcome that a callback hands over.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace velrin::internal {

template <typename T>
class Waiter {
 public:
  // The callback to give. It must be called exactly once, and the waiter
  // must outlive the call (Wait returns only after it).
  std::function<void(T)> Callback() {
    return [this](T value) {
      value_ = std::move(value);
      // Wait may return, and the waiter die, as soon as `done_` is seen; the
      // wake-up that follows touches no memory of it (it only names its
      // address).
      done_.store(1, std::memory_order_release);
      done_.notify_one();
    };
  }

  T Wait() {
    while (done_.load(std::memory_order_acquire) == 0) done_.wait(0, std::memory_order_acquire);
    return std::move(value_);
  }

 private:
  T value_{};
  std::atomic<int> done_{0};
};

}  // namespace velrin::internal
