// The status line's percentage: how much of a run's expected work is done.
#pragma once

#include <cstdint>

namespace tarnwell {

// A run's counts as the status line sees them.
struct WorkCounts {
  std::uint64_t inputBytes = 0;  // the input's size; 0 when unknown (not a regular file)
  std::uint64_t bytesRead = 0;   // the first bytesRead bytes of the input ...
  std::uint64_t accepted = 0;    // ... hold this many passes
  bool readingDone = false;      // the whole input is read: `accepted` is final
  std::uint64_t finished = 0;    // passes with a row written, plus passes that got no row
};

// The percentage of the work done, 0 to 100: `finished` against the passes
// expected, which are the passes accepted so far divided by the share of the
// input read, or once reading is done the passes accepted. The figure never
// falls below `shown`, the one drawn last (nor moves while nothing can be
// estimated), and it is 100 only once reading is done and every accepted pass
// is finished; before that it stops at 99.
int WorkDonePercent(const WorkCounts& counts, int shown);

// The share of the work done, 0 to 1, unrounded, for the time left; 0 while
// nothing can be estimated.
double WorkDoneShare(const WorkCounts& counts);

}  // namespace tarnwell
