// Points the client at a test service. Linked only into test programs: the
// shipped program cannot reach the service anywhere but at its built-in URL.
#pragma once

#include <chrono>
#include <string>

namespace velrin::testing {

// Replaces the base URL and the certificate authorities to trust. Call it
// before the first request; `caFile` empty means the build's default.
void SetServiceForTesting(std::string baseUrl, std::string caFile);

// Replaces the limit on a TLS handshake (10 s) for the requests that start
// afterwards, so that a test of it takes a moment. Returns the limit before.
std::chrono::milliseconds SetTlsHandshakeLimitForTesting(std::chrono::milliseconds limit);

// Shortens how a dead connection is found, for the connections opened
// afterwards: keepalive after `idle` seconds, `interval` apart, `probes` of
// them, and `unacknowledged` for bytes sent (about a minute in all, as
// shipped).
void SetDeadConnectionLimitsForTesting(std::chrono::seconds idle, std::chrono::seconds interval,
                                       int probes, std::chrono::milliseconds unacknowledged);

// Shortens how long a request may hear nothing of its answer (5 minutes).
void SetSilenceLimitForTesting(std::chrono::milliseconds limit);

// Shortens how long making a connection may take (30 s), for the requests
// of a client started afterwards.
void SetConnectTimeoutForTesting(std::chrono::milliseconds limit);

}  // namespace velrin::testing
