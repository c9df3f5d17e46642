// The run's settings: the three answers typed at start-up, and the limits
// the program is built with, handed to the run as a value and read, never
// changed, by its parts.
#pragma once

#include <chrono>
#include <string>

#include "velrin/client_options.h"

namespace tarnwell {

// The program's are built in; a test build passes shorter ones, and a
// loopback service to reach.
struct RunLimits {
  velrin::ServiceReach reach;  // where the service is, and the client's limits
  // How long, after the first signal, the batches in flight are waited for
  // while nothing at all is received.
  std::chrono::milliseconds stallAfterSignal{60'000};
};

struct RunSettings {
  std::string apiKey;
  std::string apiSecret;
  std::string csvPath;  // absolute, ending in ".csv"
  RunLimits limits;
};

}  // namespace tarnwell
