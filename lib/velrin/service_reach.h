// How the client reaches the pass service: where it is, which roots to
// trust, and the limits on connecting and waiting. A program has the built-in
// reach, fixed when it is built; only a test program makes another, through
// the testing target (velrin/testing_seam.h).
#pragma once

#include <chrono>
#include <string>

#include "velrin/client_options.h"

namespace velrin::internal {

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

struct Reach {
  // The built-in reach has the URL and bundle the program is built with.
  std::string baseUrl;  // ends in "/"
  std::string caFile;   // PEM bundle to trust; empty: the system's roots
  // How long making a connection (name look-up and TCP) may take.
  std::chrono::milliseconds connectTimeout{30'000};
  // How long a TLS handshake may take once the TCP connection is made.
  std::chrono::milliseconds tlsHandshakeLimit{10'000};
  DeadConnectionLimits deadConnection;
  // How long a request whose body is sent may go without a byte of its
  // answer before it fails as one that got none: a bound on silence, not on
  // the request's length, so a service that answers slowly is never cut off.
  std::chrono::milliseconds silenceLimit{300'000};
};

// The built-in reach, or the one a test program made.
const Reach& ReachOf(const ServiceReach& reach);
ServiceReach MakeReach(Reach reach);

}  // namespace velrin::internal
