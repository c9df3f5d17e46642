// The built-in service endpoint, fixed when the program is built.
#include "velrin/service_endpoint.h"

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

}  // namespace velrin::internal
