// Test-only: lets a test program aim the client at a loopback fake.
#include "velrin/testing_seam.h"

#include <utility>

#include "velrin/service_endpoint.h"

namespace velrin::testing {

void SetServiceForTesting(std::string baseUrl, std::string caFile) {
  internal::OverrideEndpoint({std::move(baseUrl), std::move(caFile)});
}

std::chrono::milliseconds SetTlsHandshakeLimitForTesting(std::chrono::milliseconds limit) {
  const std::chrono::milliseconds before = internal::TlsHandshakeLimit();
  internal::OverrideTlsHandshakeLimit(limit);
  return before;
}

void SetDeadConnectionLimitsForTesting(std::chrono::seconds idle, std::chrono::seconds interval,
                                       int probes, std::chrono::milliseconds unacknowledged) {
  internal::OverrideDeadConnection({idle, interval, probes, unacknowledged});
}

void SetSilenceLimitForTesting(std::chrono::milliseconds limit) {
  internal::OverrideSilenceLimit(limit);
}

void SetConnectTimeoutForTesting(std::chrono::milliseconds limit) {
  internal::OverrideConnectTimeout(limit);
}

}  // namespace velrin::testing
