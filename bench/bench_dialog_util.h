// Arithmetic shared by the dialog benchmarks. Starting programs, the
// watchdog and the X window helpers are the harness's (tests/harness).
#pragma once

#include <algorithm>
#include <vector>

namespace dialogbench {

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace dialogbench
