// Test-only: lets a test program aim the client at a loopback fake.
#include "velrin/testing_seam.h"

#include <utility>

#include "velrin/service_endpoint.h"

namespace velrin::testing {

void SetServiceForTesting(std::string baseUrl, std::string caFile) {
  internal::OverrideEndpoint({std::move(baseUrl), std::move(caFile)});
}

}  // namespace velrin::testing
