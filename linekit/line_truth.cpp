/*
 * Records written bytes and their times in two parallel vectors under one mutex, so a position
 * keeps its meaning while another thread appends.
 */
#include "linekit/line_truth.h"

#include <limits>

namespace linekit {

void LineTruth::Wrote(const std::vector<uint8_t>& bytes, double firstMs, double lastMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    bytes_.push_back(bytes[i]);
    // Five bytes from 100 to 104 ms get 100, 101, 102, 103 and 104; a lone byte takes firstMs, as
    // n - 1 would be zero.
    atMs_.push_back(n > 1 ? firstMs + (lastMs - firstMs) * static_cast<double>(i) / static_cast<double>(n - 1)
                          : firstMs);
  }
}

size_t LineTruth::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.size();
}

uint8_t LineTruth::At(size_t at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return at < bytes_.size() ? bytes_[at] : 0;
}

double LineTruth::QuietBeforeMs(size_t at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (at == 0 || at >= atMs_.size()) return std::numeric_limits<double>::infinity();
  return atMs_[at] - atMs_[at - 1];
}

std::vector<uint8_t> LineTruth::Slice(size_t from, size_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clamping to before from keeps both inside: of 10 bytes, Slice(8, 20) gives the last two and
  // Slice(12, 20) none.
  if (to > bytes_.size()) to = bytes_.size();
  if (from > to) from = to;
  return {bytes_.begin() + static_cast<long>(from), bytes_.begin() + static_cast<long>(to)};
}

}  // namespace linekit
