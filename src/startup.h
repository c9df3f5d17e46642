// Start-up: asks for the API key, the API secret and the CSV path, then runs
// the pipeline and turns its outcome into the exit status.
#pragma once

#include "run_settings.h"

namespace tarnwell {

// Reads the answers from `in` and writes the prompts to `out`, then runs with
// `limits` (the program's built-in ones; a test build's own). Returns the
// exit status when the run finished; every failure ends the process itself.
int Run(int in, int out, const RunLimits& limits = {});

}  // namespace tarnwell
