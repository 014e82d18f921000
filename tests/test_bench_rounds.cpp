// The benchmarks' paired rounds: a side whose CPU time the clock did not see
// gives the round no CPU ratio, never infinity, not-a-number or zero.
#include "bench_rounds.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(BenchRounds, CpuRatioOnlyWhereBothSidesUsedCpuTime) {
  struct Case {
    double ours, base;
    bool given;
    double ratio;
  } cases[] = {
      {0.2, 0.1, true, 2.0}, {0.1, 0.2, true, 0.5}, {0, 0.1, false, 0},
      {0.1, 0, false, 0},    {0, 0, false, 0},      {NAN, 0.1, false, 0},
  };
  for (const Case& c : cases) {
    double ratio = -1;
    EXPECT_EQ(benchrounds::CpuRatio(c.ours, c.base, ratio), c.given) << c.ours << " / " << c.base;
    if (c.given) {
      EXPECT_DOUBLE_EQ(ratio, c.ratio);
    }
  }
}

}  // namespace
