// Points the client at a test service. Linked only into test programs: the
// shipped program cannot reach the service anywhere but at its built-in URL.
#pragma once

#include <string>

namespace velrin::testing {

// Replaces the base URL and the certificate authorities to trust. Call it
// before the first request; `caFile` empty means the build's default.
void SetServiceForTesting(std::string baseUrl, std::string caFile);

}  // namespace velrin::testing
