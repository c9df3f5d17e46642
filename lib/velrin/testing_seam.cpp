// Test-only: lets a test program aim the client at a loopback fake.
#include "velrin/testing_seam.h"

#include "velrin/http.h"
#include "velrin/service_reach.h"

namespace velrin::testing {

// Starts from a copy of the built-in reach, so every limit the test leaves unset keeps its
// built-in value; the URL and bundle are always replaced.
ServiceReach ReachForTesting(const TestReach& test) {
  internal::Reach reach = internal::ReachOf(ServiceReach());
  reach.baseUrl = test.baseUrl;
  reach.caFile = test.caFile;
  if (test.tlsHandshakeLimit) reach.tlsHandshakeLimit = *test.tlsHandshakeLimit;
  if (test.connectTimeout) reach.connectTimeout = *test.connectTimeout;
  if (test.silenceLimit) reach.silenceLimit = *test.silenceLimit;
  // Copied field by field from the test's limits into the internal struct.
  if (test.deadConnection) {
    reach.deadConnection = {test.deadConnection->idle, test.deadConnection->interval,
                            test.deadConnection->probes, test.deadConnection->unacknowledged};
  }
  return internal::MakeReach(std::move(reach));
}

// Stops the running client before starting a new one with the test's reach; gives the start
// failure's message, or nothing when it started.
std::optional<std::string> RestartClientForTesting(const TestReach& test) {
  StopHttpClient();
  if (MaybeError err = StartHttpClient({.reach = ReachForTesting(test)})) return err->message;
  return std::nullopt;
}

}  // namespace velrin::testing
