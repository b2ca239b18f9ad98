/*
 * Counts latencies in fixed bins and finds percentiles by adding the bins up from the smallest.
 */
#include "bench/latency_histogram.h"

#include <cmath>

namespace bench {

LatencyHistogram::LatencyHistogram() : bins_(static_cast<size_t>(kRangeMs / kBinMs) + 1, 0) {}

void LatencyHistogram::Add(double ms) {
  const double bin = std::floor(ms / kBinMs);
  size_t index = 0;
  // Comparing as a double keeps a huge value from overflowing the index; a negative one lands in
  // bin 0.
  if (bin >= static_cast<double>(bins_.size() - 1))
    index = bins_.size() - 1;
  else if (bin > 0)
    index = static_cast<size_t>(bin);
  ++bins_[index];
  ++count_;
}

double LatencyHistogram::Percentile(double percent) const {
  if (count_ == 0) return 0;
  int64_t rank = static_cast<int64_t>(std::ceil(percent / 100.0 * static_cast<double>(count_)));
  if (rank < 1) rank = 1;
  int64_t seen = 0;
  for (size_t i = 0; i < bins_.size(); ++i) {
    seen += bins_[i];
    // 4.237 ms sits in bin 423 and is reported as 4.24.
    if (seen >= rank) return static_cast<double>(i + 1) * kBinMs;
  }
  return kRangeMs;
}

}  // namespace bench
