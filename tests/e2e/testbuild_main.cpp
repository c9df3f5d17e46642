// The program as the end-to-end tests run it: the real start-up, aimed at the
// loopback fake named by TARNWELL_TEST_BASE_URL and TARNWELL_TEST_CA_FILE.
#include <unistd.h>

#include <cstdlib>

#include "startup.h"
#include "velrin/testing_seam.h"

int main() {
  const char* url = std::getenv("TARNWELL_TEST_BASE_URL");
  const char* ca = std::getenv("TARNWELL_TEST_CA_FILE");
  if (url != nullptr) velrin::testing::SetServiceForTesting(url, ca != nullptr ? ca : "");
  return tarnwell::Run(STDIN_FILENO, STDOUT_FILENO);
}
