// The status line's percentage of work done.
#include "work_done.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwell {
namespace {

TEST(WorkDoneTest, PercentOfExpectedPasses) {
  struct Case {
    const char* name;
    std::uint64_t inputBytes, bytesRead, accepted;
    bool readingDone;
    std::uint64_t finished;
    int shown, want;
  };
  // clang-format off
  const Case cases[] = {
    // name, input size, bytes read, passes accepted, reading done, finished, shown, wanted
    {"nothing read yet",                                 1000,    0,   0, false,   0,  0,   0},
    {"half read: 100 accepted point to 200 expected",    1000,  500, 100, false,  50,  0,  25},
    {"input of unknown size: no estimate, no change",       0,  500, 100, false,  90, 12,  12},
    {"reading done with rows in flight",                 1000, 1000, 200, true,  150, 60,  75},
    {"one pass still in flight",                         1000, 1000, 200, true,  199, 75,  99},
    {"every byte read but reading not yet over",         1000, 1000, 200, false, 200, 90,  99},
    {"all written",                                      1000, 1000, 200, true,  200, 99, 100},
    {"no pass in the file",                              1000, 1000,   0, true,    0,  0,   0},
  };
  // clang-format on
  for (const Case& c : cases) {
    const WorkCounts counts{c.inputBytes, c.bytesRead, c.accepted, c.readingDone, c.finished};
    EXPECT_EQ(WorkDonePercent(counts, c.shown), c.want) << c.name;
  }
}

// Rows denser further into the file raise the estimate of passes expected,
// which would lower the share; the figure shown holds until work catches up.
TEST(WorkDoneTest, FigureNeverDrops) {
  int shown = 0;
  shown = WorkDonePercent({1000, 500, 40, false, 20}, shown);  // 80 expected
  EXPECT_EQ(shown, 25);
  shown = WorkDonePercent({1000, 800, 100, false, 20}, shown);  // 125 expected
  EXPECT_EQ(shown, 25);
  shown = WorkDonePercent({1000, 1000, 150, true, 75}, shown);  // 150 expected
  EXPECT_EQ(shown, 50);
}

// The time left is reckoned from the share unrounded: 689 of 1000 passes is
// 0.689, not the 68 % drawn, so the estimate does not jump with the figure.
TEST(WorkDoneTest, ShareIsUnrounded) {
  EXPECT_DOUBLE_EQ(WorkDoneShare({1000, 1000, 1000, true, 689}), 0.689);
  EXPECT_DOUBLE_EQ(WorkDoneShare({1000, 500, 100, false, 50}), 0.25);
  EXPECT_DOUBLE_EQ(WorkDoneShare({0, 500, 100, false, 50}), 0.0);  // no estimate yet
  EXPECT_DOUBLE_EQ(WorkDoneShare({1000, 1000, 10, true, 12}), 1.0);
}

}  // namespace
}  // namespace tarnwell
