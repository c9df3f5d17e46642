// The three answers typed at start-up: the run's only settings, handed to the
// run as a value and read, never changed, by its parts.
#pragma once

#include <string>

namespace tarnwell {

struct RunSettings {
  std::string apiKey;
  std::string apiSecret;
  std::string csvPath;  // absolute, ending in ".csv"
};

}  // namespace tarnwell
