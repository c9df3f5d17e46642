// The program as the end-to-end tests run it: the real start-up, aimed at the
// loopback fake named by TARNWELL_TEST_BASE_URL and TARNWELL_TEST_CA_FILE.
#include <unistd.h>

#include <cstddef>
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
  const char* url = std::getenv("TARNWELL_TEST_BASE_URL");
  const char* ca = std::getenv("TARNWELL_TEST_CA_FILE");
  if (url != nullptr) velrin::testing::SetServiceForTesting(url, ca != nullptr ? ca : "");
  return tarnwell::Run(STDIN_FILENO, STDOUT_FILENO);
}
