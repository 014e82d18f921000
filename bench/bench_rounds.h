// Paired rounds: each round runs ours and the baseline back to back (the
// order alternating), so that what the machine's other work does to a round
// hits both sides alike, and the figure is the median of the rounds'
// ratios. Rounds go on until that median is known closely enough for two
// runs of a benchmark to agree, within a cap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace benchrounds {

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Half the width of the 95 % confidence interval of the median, from the
// order statistics (no assumption about the distribution): the values
// ranked n/2 -+ 0.98 sqrt(n).
inline double MedianHalfWidth(std::vector<double> values) {
  const size_t n = values.size();
  if (n < 2) return INFINITY;
  std::sort(values.begin(), values.end());
  const double reach = 0.98 * std::sqrt(double(n));
  const double low = std::max(0.0, std::floor(n / 2.0 - reach));
  const double high = std::min(double(n - 1), std::ceil(n / 2.0 + reach) - 1);
  return (values[size_t(high)] - values[size_t(low)]) / 2;
}

struct Plan {
  size_t minRounds = 10;
  size_t maxRounds = 60;
  // Two runs agree within `agree` when each one's median is known to half
  // of it (95 %).
  double agree = 0.02;
};

// True once the ratios so far are enough.
inline bool Enough(const std::vector<double>& ratios, const Plan& plan) {
  if (ratios.size() >= plan.maxRounds) return true;
  return ratios.size() >= plan.minRounds && MedianHalfWidth(ratios) <= plan.agree / 2;
}

// A round's CPU time ratio, ours over the baseline's, where both sides
// used some: a side that used none (too short for the clock, or a command
// that only waits) gives no ratio rather than infinity or zero.
inline bool CpuRatio(double ours, double base, double& ratio) {
  if (!(ours > 0) || !(base > 0)) return false;
  ratio = ours / base;
  return true;
}

// Which side goes first in round `round`.
inline bool OursFirst(size_t round) {
  return round % 2 == 0;
}

}  // namespace benchrounds
