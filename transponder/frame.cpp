/*
 * Turns bytes into hex text and hex digits into values, and checks a frame by XOR over its data
 * bytes.
 */
#include "transponder/frame.h"

namespace transponder {

namespace {
// 55 is 'A' minus 10: 10 gives 65, 'A', and 15 gives 70, 'F'. Callers pass 0 to 15.
char NibbleToHex(uint8_t nibble) { return static_cast<char>(nibble < 10 ? nibble + 48 : nibble + 55); }
}  // namespace

std::string ByteToHex(uint8_t value) { return {NibbleToHex(value >> 4), NibbleToHex(value & 0x0F)}; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t CheckByte(const uint8_t* data) {
  uint8_t check = 0;
  for (int i = 0; i < kDataLength; ++i) check ^= data[i];
  return check;
}

bool FrameIsValid(const uint8_t* frame) { return CheckByte(frame) == frame[kDataLength]; }

std::string FrameDisplayText(const uint8_t* data) {
  std::string text;
  for (int i = 0; i < kDataLength; ++i) {
    // Blanks only between bytes: five bytes give 14 characters.
    if (i > 0) text += ' ';
    text += ByteToHex(data[i]);
  }
  return text;
}

}  // namespace transponder
