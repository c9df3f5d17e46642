// Command-line arguments: --help and --version.
#include "arguments.h"

#include <string_view>

#include "file_io.h"

namespace tarnwell {
namespace {

constexpr int kUsageErrorStatus = 2;

constexpr std::string_view kUsage =
    "Usage: tarnwell\n"
    "       tarnwell --help | --version\n"
    "\n"
    "Marks wallet passes invalid in bulk through the Velrin pass service.\n"
    "A run takes no arguments: it asks for the API key, the API secret (not shown\n"
    "as you type it) and the path of a CSV file whose first column holds pass ids.\n"
    "\n"
    "Writes result.csv in the current directory: one row per pass the service\n"
    "answered for, Yes with the time or No with the reason, in the order of the\n"
    "answers. Progress goes to standard error.\n"
    "Exit status 0 means the run finished, not that every pass succeeded:\n"
    "look for \",No,\" in result.csv.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Manual: man tarnwell\n";

}  // namespace

std::optional<int> HandleArguments(std::span<char* const> args, int out, int err) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  if (args.size() == 1 && first == "--help") {
    WriteAll(out, kUsage);
    return 0;
  }
  if (args.size() == 1 && first == "--version") {
    WriteAll(out, TARNWELL_NAME " " TARNWELL_VERSION "\n");
    return 0;
  }
  const std::string_view unexpected = first == "--help" || first == "--version" ? args[1] : first;
  WriteAll(err, "tarnwell: unexpected argument '");
  WriteAll(err, unexpected);
  WriteAll(err, "'\n\n");
  WriteAll(err, kUsage);
  return kUsageErrorStatus;
}

}  // namespace tarnwell
