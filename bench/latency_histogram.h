#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Latencies counted in 10 us bins, for runs too long to keep every value:
// its memory is taken once, up front, so it does not show as growth in a
// soak's resident memory.
class LatencyHistogram {
 public:
  static constexpr double kBinMs = 0.01;
  static constexpr double kRangeMs = 100.0;  // larger values land in the last bin

  LatencyHistogram();

  void Add(double ms);
  int64_t Count() const { return count_; }

  // Nearest rank, to the upper edge of its bin; 0 when empty.
  double Percentile(double percent) const;
  double Median() const { return Percentile(50); }

 private:
  std::vector<int64_t> bins_;
  int64_t count_ = 0;
};

}  // namespace bench
