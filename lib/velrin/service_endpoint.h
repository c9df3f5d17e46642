// Where the client finds the pass service: the built-in URL, or a test's.
#pragma once

#include <string>

namespace velrin::internal {

struct ServiceEndpoint {
  std::string baseUrl;  // ends in "/"
  std::string caFile;   // PEM bundle to trust; empty means the system's roots
};

const ServiceEndpoint& Endpoint();

// Only the test seam calls this, before the first request.
void OverrideEndpoint(ServiceEndpoint endpoint);

}  // namespace velrin::internal
