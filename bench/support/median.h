#pragma once

#include <algorithm>
#include <vector>

namespace benchsupport {

// The middle of repeated measurements (the upper one of an even count), less
// moved by one disturbed run than the mean.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace benchsupport
