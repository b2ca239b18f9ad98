#pragma once

#include <cstddef>
#include <vector>

namespace bench {

// Measured values of one figure, for its median and percentiles.
class Samples {
 public:
  void Add(double value) { values_.push_back(value); }
  size_t Count() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }

  // The middle value, or the mean of the two middle ones; 0 when empty.
  double Median() const;
  // Nearest rank: the smallest value that at least percent % of all are at
  // or below. 0 when empty.
  double Percentile(double percent) const;
  double Min() const;
  double Max() const;

 private:
  std::vector<double> Sorted() const;

  std::vector<double> values_;
};

}  // namespace bench
