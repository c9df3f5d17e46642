// The program as the end-to-end tests run it: the real start-up, aimed at the
// loopback fake named by TARNWELL_TEST_BASE_URL and TARNWELL_TEST_CA_FILE,
// with the limits on dead connections, silence and a stalled stop shortened
// when TARNWELL_TEST_DEAD_CONNECTION, TARNWELL_TEST_SILENCE_MS and
// TARNWELL_TEST_STALL_AFTER_SIGNAL_MS say so.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "arguments.h"
#include "startup.h"
#include "velrin/testing_seam.h"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (const auto status = tarnwell::HandleArguments(args, STDOUT_FILENO, STDERR_FILENO)) {
    return *status;
  }
  velrin::testing::TestReach test;
  tarnwell::RunLimits limits;
  if (const char* url = std::getenv("TARNWELL_TEST_BASE_URL")) {
    test.baseUrl = url;
    const char* ca = std::getenv("TARNWELL_TEST_CA_FILE");
    test.caFile = ca != nullptr ? ca : "";
  }
  // "IDLE_S,INTERVAL_S,PROBES,UNACKNOWLEDGED_MS": how soon a dead connection is found.
  if (const char* dead = std::getenv("TARNWELL_TEST_DEAD_CONNECTION")) {
    long idle = 0, interval = 0, probes = 0, unacknowledged = 0;
    if (std::sscanf(dead, "%ld,%ld,%ld,%ld", &idle, &interval, &probes, &unacknowledged) == 4) {
      test.deadConnection = {std::chrono::seconds(idle), std::chrono::seconds(interval),
                             static_cast<int>(probes), std::chrono::milliseconds(unacknowledged)};
    }
  }
  if (const char* silence = std::getenv("TARNWELL_TEST_SILENCE_MS")) {
    test.silenceLimit = std::chrono::milliseconds(std::atol(silence));
  }
  if (const char* connect = std::getenv("TARNWELL_TEST_CONNECT_TIMEOUT_MS")) {
    test.connectTimeout = std::chrono::milliseconds(std::atol(connect));
  }
  if (const char* stall = std::getenv("TARNWELL_TEST_STALL_AFTER_SIGNAL_MS")) {
    limits.stallAfterSignal = std::chrono::milliseconds(std::atol(stall));
  }
  if (!test.baseUrl.empty()) limits.reach = velrin::testing::ReachForTesting(test);
  return tarnwell::Run(STDIN_FILENO, STDOUT_FILENO, limits);
}
