// Start-up: asks for the API key, the API secret and the CSV path, then runs
// the pipeline and turns its outcome into the exit status.
#pragma once

namespace tarnwell {

// Reads the answers from `in` and writes the prompts to `out`. Returns the
// exit status when the run finished; every failure ends the process itself.
int Run(int in, int out);

}  // namespace tarnwell
