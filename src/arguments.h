// Command-line arguments: --help, --version, and --remaining, which rebuilds
// remaining.csv offline. A run takes none; everything it needs is asked on
// the terminal.
#pragma once

#include <optional>
#include <span>

namespace tarnwell {

// Handles the arguments after the program's name. With none, returns nothing:
// the program goes on to its questions. Otherwise it writes the help or the
// version to `out` (status 0), rebuilds remaining.csv (status 0, or 1 when it
// cannot), or, for anything else, writes the usage to `err` (status 2), and
// returns that exit status; standard input is not read.
std::optional<int> HandleArguments(std::span<char* const> args, int out, int err);

}  // namespace tarnwell
