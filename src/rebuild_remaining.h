// tarnwell --remaining INPUT.csv: the list of what remains, rebuilt offline
// for a run that ended without writing it (killed, a power cut, a lost
// machine), from the input and the "Yes" rows of result.csv and its backups.
#pragma once

#include <string>

namespace tarnwell {

// Reads `input` by the run's rules for which rows are passes, and the "Yes"
// rows of result.csv and every result.csv.~N~ in the working directory, and
// writes remaining.csv there: the passes of `input` that no "Yes" row names
// (as the service names them), in input order. Asks nothing and sends
// nothing. Says what it did in one line on `out` and returns 0; or says why
// it could not on `err` and returns 1.
int RebuildRemaining(const std::string& input, int out, int err);

}  // namespace tarnwell
