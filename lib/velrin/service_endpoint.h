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

// How long making a connection (name look-up and TCP) may take: 30 s,
// unless a test has shortened it through the test seam.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
std::chrono::milliseconds ConnectTimeout();
void OverrideConnectTimeout(std::chrono::milliseconds limit);

// How long a TLS handshake may take once the TCP connection is made.
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// kTlsHandshakeLimit, unless a test has shortened it through the test seam.
std::chrono::milliseconds TlsHandshakeLimit();
void OverrideTlsHandshakeLimit(std::chrono::milliseconds limit);

// How a connection that died without a word (a VPN or a NAT mapping gone) is
// found: keepalive probes after `idle` without traffic, `interval` apart,
// `probes` of them unanswered; and bytes sent that go unacknowledged for
// `unacknowledged`. About a minute either way; a live service that takes
// minutes to answer still answers the probes and is never cut off.
struct DeadConnectionLimits {
  std::chrono::seconds idle{20};
  std::chrono::seconds interval{10};
  int probes = 4;
  std::chrono::milliseconds unacknowledged{60'000};
};

// The limits above, unless a test has shortened them through the test seam.
DeadConnectionLimits DeadConnection();
void OverrideDeadConnection(const DeadConnectionLimits& limits);

// How long a request whose body is sent may go without a byte of its answer
// before it fails as one that got none: a bound on silence, not on the
// request's length, so a service that answers slowly is never cut off.
inline constexpr std::chrono::milliseconds kSilenceLimit{300'000};
std::chrono::milliseconds SilenceLimit();
void OverrideSilenceLimit(std::chrono::milliseconds limit);

}  // namespace velrin::internal
