// The built-in service endpoint, fixed when the program is built.
#include "velrin/service_endpoint.h"

#include <atomic>
#include <utility>

namespace velrin::internal {
namespace {

ServiceEndpoint& Current() {
  static ServiceEndpoint endpoint{VELRIN_BUILTIN_BASE_URL, VELRIN_BUILTIN_CA_FILE};
  return endpoint;
}

}  // namespace

const ServiceEndpoint& Endpoint() { return Current(); }

void OverrideEndpoint(ServiceEndpoint endpoint) { Current() = std::move(endpoint); }

namespace {
// Read by the I/O thread while a test may set it.
std::atomic<std::chrono::milliseconds::rep> gTlsHandshakeLimitMs{kTlsHandshakeLimit.count()};
}  // namespace

std::chrono::milliseconds TlsHandshakeLimit() {
  return std::chrono::milliseconds(gTlsHandshakeLimitMs.load(std::memory_order_relaxed));
}

void OverrideTlsHandshakeLimit(std::chrono::milliseconds limit) {
  gTlsHandshakeLimitMs.store(limit.count(), std::memory_order_relaxed);
}

}  // namespace velrin::internal
