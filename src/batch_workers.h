// A fixed set of threads that run batch tasks, so that a long run does not
// start a thread per batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "channel.h"

namespace tarnwell {

class BatchWorkers {
 public:
  // Starts `threads` threads, each running one job at a time.
  explicit BatchWorkers(std::size_t threads);

  // When every job handed over is done, the threads are ended and joined.
  // Otherwise they are left to finish their jobs and end by themselves: a run
  // that stops early does not wait for batches in flight.
  ~BatchWorkers();

  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Hands `job` to a free thread. There must be no more jobs waiting than
  // threads: this never blocks.
  void Run(std::function<void()> job);

 private:
  // Shared with the threads, so that it outlives this object if need be.
  struct Shared {
    explicit Shared(std::size_t capacity) : jobs(capacity) {}
    Channel<std::function<void()>> jobs;
    std::atomic<std::size_t> unfinished{0};  // jobs handed over and not yet done
  };

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwell
