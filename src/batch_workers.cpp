// The batch worker threads.
#include "batch_workers.h"

#include <exception>
#include <utility>

namespace tarnwell {

BatchWorkers::BatchWorkers() = default;

bool BatchWorkers::Start(std::size_t threads) {
  // The channel is sized by `threads`, which is what lets Run hand over up to that many waiting
  // jobs without blocking.
  jobs_ = std::make_shared<Channel<std::function<void()>>>(threads);
  try {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      // Each thread holds its own reference to the channel and runs jobs until Receive gives
      // nothing, which ends the thread.
      threads_.emplace_back([jobs = jobs_] {
        while (std::optional<std::function<void()>> job = jobs->Receive()) (*job)();
      });
    }
  } catch (const std::exception&) {  // no thread, or no memory for one
    // Closing first lets the threads already started leave their loop, so the joins below return.
    jobs_->Close();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return false;
  }
  return true;
}

BatchWorkers::~BatchWorkers() {
  // Start was never called: there is no channel and no thread.
  if (jobs_ == nullptr) return;
  jobs_->Close();
  for (std::thread& thread : threads_) thread.join();
}

void BatchWorkers::Run(std::function<void()> job) { jobs_->Send(std::move(job)); }

}  // namespace tarnwell
