/*
 * Builds frames from data bytes and turns bytes into hex text, leaving the check byte, validity
 * and display format to the transponder functions.
 */
#include "linekit/frame_oracle.h"

#include "transponder/frame.h"

namespace linekit {

using transponder::kDataLength;
using transponder::kFrameLength;

std::vector<uint8_t> ValidFrame(std::vector<uint8_t> data) {
  // Pads short data with zeros and cuts long data, so CheckByte has kDataLength bytes to read.
  data.resize(kDataLength);
  data.push_back(transponder::CheckByte(data.data()));
  return data;
}

std::vector<uint8_t> IndexedFrame(int64_t index) {
  // The odd multiplier gives each 32-bit index its own x; indexes 2^32 apart repeat a frame.
  uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 0x9E3779B9u;
  std::vector<uint8_t> data;
  for (int i = 0; i < kDataLength; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data.push_back(static_cast<uint8_t>(x));
  }
  return ValidFrame(std::move(data));
}

bool IsOneValidFrame(const std::vector<uint8_t>& bytes) {
  // The size test comes first because FrameIsValid gets no length.
  return bytes.size() == static_cast<size_t>(kFrameLength) && transponder::FrameIsValid(bytes.data());
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= static_cast<size_t>(kDataLength)) return transponder::FrameDisplayText(bytes.data());
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += transponder::ByteToHex(bytes[i]);
  }
  return text;
}

std::string HexDigits(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += transponder::ByteToHex(b);
  return text;
}

}  // namespace linekit
