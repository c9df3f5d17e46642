// Command-line arguments: --help, --version and --remaining.
#include "arguments.h"

#include <string_view>

#include "file_io.h"
#include "rebuild_remaining.h"

namespace tarnwell {
namespace {

// The exit status for an argument the program does not take, as opposed to 0 for help and version.
constexpr int kUsageErrorStatus = 2;

constexpr std::string_view kUsage =
    "Usage: tarnwell\n"
    "       tarnwell --remaining INPUT.csv\n"
    "       tarnwell --help | --version\n"
    "\n"
    "Marks wallet passes invalid in bulk through the Velrin pass service.\n"
    "A run takes no arguments: it asks for the API key, the API secret (not shown\n"
    "as you type it) and the path of a CSV file whose first column holds pass ids.\n"
    "\n"
    "Writes result.csv in the current directory: one row per pass the service\n"
    "answered for, Yes with the time or No with the reason, in the order of the\n"
    "answers; an earlier result.csv is kept as result.csv.~N~. Writes\n"
    "remaining.csv there too: every pass of the input that was not invalidated,\n"
    "to give as the input of the next run. Progress goes to standard error.\n"
    "\n"
    "Exit status 0 means the run finished, not that every pass succeeded: the\n"
    "passes not done, failed or never sent, are those in remaining.csv. Any\n"
    "other status means the run stopped early; remaining.csv, when it was\n"
    "written, still lists what is left.\n"
    "\n"
    "  --remaining INPUT.csv\n"
    "             after a run that ended without writing remaining.csv (killed,\n"
    "             a power cut, a lost machine): write it from INPUT.csv and the\n"
    "             \"Yes\" rows of result.csv and its backups here; sends nothing\n"
    "  -h, --help show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Manual: man tarnwell\n";

}  // namespace

std::optional<int> HandleArguments(std::span<char* const> args, int out, int err) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    WriteAll(out, kUsage);
    return 0;
  }
  if (args.size() == 1 && first == "--version") {
    WriteAll(out, TARNWELL_NAME " " TARNWELL_VERSION "\n");
    return 0;
  }
  // Only a non-empty path counts. An empty one (tarnwell --remaining "") falls through to the
  // report below, which then names the empty string.
  if (args.size() == 2 && first == "--remaining" && *args[1] != '\0') {
    return RebuildRemaining(args[1], out, err);
  }
  // The one-argument forms of these have already returned, so here a known first argument always
  // came with more after it.
  const bool known = first == "--help" || first == "-h" || first == "--version";
  // Here args.size() is 1: "--remaining" with no path at all.
  if (first == "--remaining" && args.size() < 2) {
    WriteAll(err, "tarnwell: --remaining needs the path of the run's input CSV file\n\n");
    WriteAll(err, kUsage);
    return kUsageErrorStatus;
  }
  // The first argument that does not belong: past a known one, or an empty path.
  std::string_view unexpected = first;
  // Known means at least two arguments, so args[1] exists: "--version x" names 'x'.
  if (known) {
    unexpected = args[1];
  } else if (first == "--remaining") {
    // Here args.size() is at least 2. A non-empty path got this far only with a third argument:
    // "--remaining in.csv extra" names 'extra'. An empty path names itself, as in "--remaining ''
    // x", which names ''.
    unexpected = args.size() > 2 && *args[1] != '\0' ? args[2] : args[1];
  }
  // Any other first argument, such as "-v", is named as it stands.
  WriteAll(err, "tarnwell: unexpected argument '");
  WriteAll(err, unexpected);
  WriteAll(err, "'\n\n");
  WriteAll(err, kUsage);
  return kUsageErrorStatus;
}

}  // namespace tarnwell
