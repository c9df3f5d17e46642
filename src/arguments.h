// Command-line arguments: --help and --version. A run takes none; everything
// it needs is asked on the terminal.
#pragma once

#include <optional>
#include <span>

namespace tarnwell {

// Handles the arguments after the program's name. With none, returns nothing:
// the program goes on to its questions. Otherwise it writes the help or the
// version to `out` (status 0), or, for anything else, the usage to `err`
// (status 2), and returns that exit status; standard input is not read.
std::optional<int> HandleArguments(std::span<char* const> args, int out, int err);

}  // namespace tarnwell
