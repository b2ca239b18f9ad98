#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace linekit {

// What a reader line carried, as the program that wrote it saw it: every
// byte in order, with when it left the writer. The truth the cycles' results
// are judged by, apart from anything the cycles' own reads report.
class LineTruth {
 public:
  // bytes, the first written at firstMs and the last at lastMs (monotonic);
  // the ones between are taken to be spread evenly.
  void Wrote(const std::vector<uint8_t>& bytes, double firstMs, double lastMs);

  size_t Size() const;
  // The byte at position at of the stream, and the quiet the writer left
  // before it (very long for the first).
  uint8_t At(size_t at) const;
  double QuietBeforeMs(size_t at) const;
  std::vector<uint8_t> Slice(size_t from, size_t to) const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<double> atMs_;
};

}  // namespace linekit
