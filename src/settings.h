// The three answers typed at start-up: the run's only settings. Start-up
// writes them once before any task starts; afterwards they are only read.
#pragma once

#include <string>

namespace tarnwell {

extern std::string apiKey;
extern std::string apiSecret;
extern std::string csvPath;

}  // namespace tarnwell
