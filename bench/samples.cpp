/*
 * Answers each figure from values_ on demand: the median and percentiles sort a fresh copy each
 * time, so the values keep the order they were added in and nothing needs refreshing after an Add.
 */
#include "bench/samples.h"

#include <algorithm>
#include <cmath>

namespace bench {

std::vector<double> Samples::Sorted() const {
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

double Samples::Median() const {
  if (values_.empty()) return 0;
  const std::vector<double> sorted = Sorted();
  const size_t mid = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double Samples::Percentile(double percent) const {
  if (values_.empty()) return 0;
  const std::vector<double> sorted = Sorted();
  // With 10 values, 99 percent gives ceil(9.9) = 10, so index 9. Rank 0 falls to the first value,
  // and a percent over 100 to the last.
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : std::min(sorted.size() - 1, static_cast<size_t>(rank) - 1);
  return sorted[index];
}

double Samples::Min() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }

double Samples::Max() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }

}  // namespace bench
