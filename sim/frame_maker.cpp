/*
 * Turns a play mode and five data bytes into the exact bytes for the line, changing only what
 * follows the data.
 */
#include "sim/frame_maker.h"

#include "transponder/frame.h"

namespace reader_sim {

std::vector<uint8_t> FrameBytesFor(PlayMode mode, const FrameData& data) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  // For 12 34 56 78 9A the XOR is 92, so a damaged frame ends in 6D.
  const uint8_t check = transponder::CheckByte(data.data());
  switch (mode) {
    case PlayMode::Valid:
    case PlayMode::Split:
      bytes.push_back(check);
      break;
    case PlayMode::Damaged:
      // Every bit wrong, so no single-bit slip could make it right again.
      bytes.push_back(static_cast<uint8_t>(check ^ 0xFF));
      break;
    case PlayMode::Short:
      break;
    case PlayMode::Long:
      bytes.push_back(check);
      bytes.push_back(0x00);
      break;
    case PlayMode::Silence:
      bytes.clear();
      break;
  }
  return bytes;
}

}  // namespace reader_sim
