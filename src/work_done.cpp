// The status line's percentage.
#include "work_done.h"

#include <algorithm>

namespace tarnwell {

int WorkDonePercent(const WorkCounts& counts, int shown) {
  double expected = 0;
  if (counts.readingDone) {
    if (counts.accepted > 0 && counts.finished >= counts.accepted) return 100;
    expected = static_cast<double>(counts.accepted);
  } else if (counts.inputBytes > 0 && counts.bytesRead > 0) {
    const std::uint64_t read = std::min(counts.bytesRead, counts.inputBytes);
    expected = static_cast<double>(counts.accepted) * static_cast<double>(counts.inputBytes) /
               static_cast<double>(read);
  }
  if (expected <= 0) return shown;
  const double share = static_cast<double>(counts.finished) / expected;
  const int figure = static_cast<int>(std::min(99.0, share * 100.0));
  return std::max(shown, figure);
}

}  // namespace tarnwell
