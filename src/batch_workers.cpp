// The batch worker threads.
#include "batch_workers.h"

#include <utility>

namespace tarnwell {

BatchWorkers::BatchWorkers(std::size_t threads) : shared_(std::make_shared<Shared>(threads)) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([shared = shared_] {
      while (std::optional<std::function<void()>> job = shared->jobs.Receive()) {
        (*job)();
        shared->unfinished.fetch_sub(1, std::memory_order_acq_rel);
      }
    });
  }
}

BatchWorkers::~BatchWorkers() {
  shared_->jobs.Close();
  const bool idle = shared_->unfinished.load(std::memory_order_acquire) == 0;
  for (std::thread& thread : threads_) {
    if (idle) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

void BatchWorkers::Run(std::function<void()> job) {
  shared_->unfinished.fetch_add(1, std::memory_order_acq_rel);
  shared_->jobs.Send(std::move(job));
}

}  // namespace tarnwell
