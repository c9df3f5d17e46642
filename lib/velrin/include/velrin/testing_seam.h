// Points a client at a test service. Linked only into test programs: the
// shipped program cannot reach the service anywhere but at its built-in URL,
// with its built-in limits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "velrin/client_options.h"

namespace velrin::testing {

// What a test changes of the built-in reach; what it leaves unset stays as
// built.
struct TestReach {
  TestReach() = default;
  TestReach(std::string url, std::string ca) : baseUrl(std::move(url)), caFile(std::move(ca)) {}

  std::string baseUrl;  // the test service, ending in "/"
  std::string caFile;   // the authorities to trust; empty means the system's roots
  // How long a TLS handshake may take (10 s).
  std::optional<std::chrono::milliseconds> tlsHandshakeLimit;
  // How long making a connection may take (30 s).
  std::optional<std::chrono::milliseconds> connectTimeout;
  // How long a request may hear nothing of its answer (5 minutes).
  std::optional<std::chrono::milliseconds> silenceLimit;
  // How a dead connection is found: keepalive after `idle`, `interval`
  // apart, `probes` of them, and `unacknowledged` for bytes sent (about a
  // minute in all, as built).
  struct DeadConnection {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int probes;
    std::chrono::milliseconds unacknowledged;
  };
  std::optional<DeadConnection> deadConnection;
};

// A reach for ClientOptions::reach that leads to a test service.
ServiceReach ReachForTesting(const TestReach& test);

// Stops the shared client, if it runs, and starts it again reaching the
// service by `test`; the reason when it could not start.
std::optional<std::string> RestartClientForTesting(const TestReach& test);

}  // namespace velrin::testing
