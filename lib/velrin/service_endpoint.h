// Where the client finds the pass service: the built-in URL, or a test's.
#pragma once

#include <chrono>
#include <string>

namespace velrin::internal {

struct ServiceEndpoint {
  std::string baseUrl;  // ends in "/"
  std::string caFile;   // PEM bundle to trust; empty means the system's roots
};

const ServiceEndpoint& Endpoint();

// Only the test seam calls this, before the first request.
void OverrideEndpoint(ServiceEndpoint endpoint);

// How long a TLS handshake may take once the TCP connection is made.
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// kTlsHandshakeLimit, unless a test has shortened it through the test seam.
std::chrono::milliseconds TlsHandshakeLimit();
void OverrideTlsHandshakeLimit(std::chrono::milliseconds limit);

}  // namespace velrin::internal
