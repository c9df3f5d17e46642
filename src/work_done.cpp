// The status line's percentage.
#include "work_done.h"

#include <algorithm>

namespace tarnwell {

namespace {

// The passes the run is expected to have in all, or 0 while unknown.
double Expected(const WorkCounts& counts) {
  // Once reading is done, the passes accepted are the whole count, and no estimate is needed.
  if (counts.readingDone) return static_cast<double>(counts.accepted);
  // An input of unknown size (0) or nothing read yet gives no estimate, which also avoids a
  // division by zero.
  if (counts.inputBytes == 0 || counts.bytesRead == 0) return 0;
  // The share read is capped at the whole input, so an input that grew cannot push the estimate
  // below `accepted`; e.g. 200 passes in 1,000 of 4,000 bytes expects 800.
  const std::uint64_t read = std::min(counts.bytesRead, counts.inputBytes);
  return static_cast<double>(counts.accepted) * static_cast<double>(counts.inputBytes) /
         static_cast<double>(read);
}

}  // namespace

int WorkDonePercent(const WorkCounts& counts, int shown) {
  if (counts.readingDone && counts.accepted > 0 && counts.finished >= counts.accepted) return 100;
  const double expected = Expected(counts);
  if (expected <= 0) return shown;
  const double share = static_cast<double>(counts.finished) / expected;
  // A run not yet known to be complete stops at 99: 799 of 800 finished gives 99.875, shown as 99.
  const int figure = static_cast<int>(std::min(99.0, share * 100.0));
  // When the estimate rises and the share falls, the figure drawn last holds.
  return std::max(shown, figure);
}

double WorkDoneShare(const WorkCounts& counts) {
  const double expected = Expected(counts);
  if (expected <= 0) return 0;
  // `finished` may pass an estimate that is still too low, so the share is capped at 1.
  return std::min(1.0, static_cast<double>(counts.finished) / expected);
}

}  // namespace tarnwell
