// The batch worker threads.
#include "batch_workers.h"

#include <utility>

namespace tarnwell {

BatchWorkers::BatchWorkers(std::size_t threads)
    : jobs_(std::make_shared<Channel<std::function<void()>>>(threads)) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([jobs = jobs_] {
      while (std::optional<std::function<void()>> job = jobs->Receive()) (*job)();
    });
  }
}

BatchWorkers::~BatchWorkers() {
  jobs_->Close();
  for (std::thread& thread : threads_) {
    if (abandoned_) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void BatchWorkers::Run(std::function<void()> job) { jobs_->Send(std::move(job)); }

}  // namespace tarnwell
