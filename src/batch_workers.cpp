// The batch worker threads.
#include "batch_workers.h"

#include <thread>
#include <utility>

namespace tarnwell {

BatchWorkers::BatchWorkers(std::size_t threads)
    : jobs_(std::make_shared<Channel<std::function<void()>>>(threads)) {
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread shares the queue, so it outlives this object if need be.
    std::thread([jobs = jobs_] {
      while (std::optional<std::function<void()>> job = jobs->Receive()) (*job)();
    }).detach();
  }
}

BatchWorkers::~BatchWorkers() { jobs_->Close(); }

void BatchWorkers::Run(std::function<void()> job) { jobs_->Send(std::move(job)); }

}  // namespace tarnwell
