// A fixed set of threads that run batch tasks, so that a long run does not
// start a thread per batch.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "channel.h"

namespace tarnwell {

class BatchWorkers {
 public:
  BatchWorkers();

  // Starts `threads` threads, each running one job at a time. False, with no
  // thread left running, when a thread cannot be started.
  bool Start(std::size_t threads);

  // Ends the threads once their jobs are done and waits for them.
  ~BatchWorkers();

  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Hands `job` to a free thread. There must be no more jobs waiting than
  // threads: this never blocks.
  void Run(std::function<void()> job);

 private:
  std::shared_ptr<Channel<std::function<void()>>> jobs_;  // shared with the threads
  std::vector<std::thread> threads_;
};

}  // namespace tarnwell
