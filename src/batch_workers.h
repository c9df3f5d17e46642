// A fixed set of threads that run batch tasks, so that a long run does not
// start a thread per batch.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "channel.h"

namespace tarnwell {

class BatchWorkers {
 public:
  // Starts `threads` threads, each running one job at a time.
  explicit BatchWorkers(std::size_t threads);

  // Lets the threads end once the jobs handed over are done, without waiting
  // for them: a run that stops early does not wait for batches in flight.
  ~BatchWorkers();

  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Hands `job` to a free thread. There must be no more jobs waiting than
  // threads: this never blocks.
  void Run(std::function<void()> job);

 private:
  std::shared_ptr<Channel<std::function<void()>>> jobs_;
};

}  // namespace tarnwell
