#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linekit {

// What a frame on the line should be and how the program should show it,
// on the core's own frame rules.

// The six bytes of a valid frame for five data bytes.
std::vector<uint8_t> ValidFrame(std::vector<uint8_t> data);
// A different valid frame for every index, so that a result can be matched
// to the frame it came from.
std::vector<uint8_t> IndexedFrame(int64_t index);
// Exactly six bytes whose sixth is the XOR of the first five.
bool IsOneValidFrame(const std::vector<uint8_t>& bytes);
// The first five bytes (or fewer) as the data field shows them: "12 34 56 78 9A".
std::string HexText(const std::vector<uint8_t>& bytes);
// Every byte, two hex digits each, nothing between: "1234569A".
std::string HexDigits(const std::vector<uint8_t>& bytes);

}  // namespace linekit
