#pragma once

#include <cstdint>
#include <string>

namespace transponder {

// A transponder frame: five data bytes, then their XOR as a check byte.
// Nothing else marks a frame; it is recognised by its length alone.
constexpr int kFrameLength = 6;
constexpr int kDataLength = 5;

// Two upper-case hex digits, leading zero included.
std::string ByteToHex(uint8_t value);

// What a hex digit (either case) stands for, 0 to 15; -1 for any other character.
int HexDigitValue(char c);

// The XOR of the kDataLength data bytes: the frame's sixth byte.
uint8_t CheckByte(const uint8_t* data);

// True when the XOR of bytes 0..4 equals byte 5. Expects kFrameLength bytes.
bool FrameIsValid(const uint8_t* frame);

// "12 34 56 78 9A": the five data bytes, blank-separated. Expects kDataLength bytes.
std::string FrameDisplayText(const uint8_t* data);

}  // namespace transponder
