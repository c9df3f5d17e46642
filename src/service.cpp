// The pass service as the program reaches it: through the velrin client.
#include "service.h"

#include <utility>

#include "velrin/http.h"

namespace tarnwell {
namespace {

class ClientService final : public Service {
 public:
  velrin::PreparedBatch Prepare(velrin::BatchUpdatePayload batch,
                                const RunSettings& settings) override {
    return velrin::PrepareBatchUpdate(std::move(batch), settings.apiKey, settings.apiSecret);
  }
  void Start(std::vector<velrin::PreparedBatch> batches, velrin::BatchDone done) override {
    velrin::StartBatchUpdates(std::move(batches), std::move(done));
  }
  std::chrono::steady_clock::time_point LastHeard() override { return velrin::LastHeard(); }
};

}  // namespace

Service& PassService() {
  static ClientService service;
  return service;
}

}  // namespace tarnwell
