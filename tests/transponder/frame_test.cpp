/*
 * Checks the conversion between bytes and hex digits, and the validity and display text of frames.
 * Fixed tables give the expected results, and a loop over all byte values checks the two hex
 * functions against each other.
 */
#include "transponder/frame.h"

#include <gtest/gtest.h>

#include <vector>

using transponder::ByteToHex;
using transponder::FrameDisplayText;
using transponder::FrameIsValid;
using transponder::HexDigitValue;

TEST(ByteToHex, TwoUpperCaseDigitsWithLeadingZero) {
  // The pairs sit where a digit changes kind or carries: 9 to 10, 15 to 16 and 159 to 160.
  const std::pair<int, const char*> cases[] = {{0, "00"},  {9, "09"},   {10, "0A"},  {15, "0F"},
                                               {16, "10"}, {159, "9F"}, {160, "A0"}, {255, "FF"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ByteToHex(static_cast<uint8_t>(value)), text) << value;
}

TEST(ByteToHex, EveryValueRoundTrips) {
  for (int v = 0; v < 256; ++v) {
    const std::string text = ByteToHex(static_cast<uint8_t>(v));
    // Must stop the test on failure, as both characters are indexed below.
    ASSERT_EQ(text.size(), 2u);
    // The standard parser gives a second opinion, so an error shared by both hex functions would
    // still show.
    EXPECT_EQ(std::stoi(text, nullptr, 16), v);
    EXPECT_EQ(HexDigitValue(text[0]) * 16 + HexDigitValue(text[1]), v) << text;
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  }
}

TEST(HexDigitValue, EitherCaseAndNothingElse) {
  // The rejected '/', ':', '@' and 'G' are the direct neighbours of the accepted ranges in ASCII.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {' ', -1}};
  for (const auto& [digit, value] : cases) EXPECT_EQ(HexDigitValue(digit), value) << digit;
}

// The check byte decides; the field shows the five data bytes either way.
TEST(Frame, CheckByteIsXorOfTheDataAndTheTextShowsTheFiveDataBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
    const char* text;
  };
  // For the first row, 01^02^03 is 00, then ^04 is 04 and ^05 is 01, the check byte. Five FF bytes
  // leave FF, since an odd number of equal values does not cancel out.
  const Case cases[] = {
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x01}, true, "01 02 03 04 05"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x00}, false, "01 02 03 04 05"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0x92}, true, "12 34 56 78 9A"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0x93}, false, "12 34 56 78 9A"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, "00 00 00 00 00"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, "FF FF FF FF FF"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false, "FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameIsValid(c.bytes.data()), c.valid) << c.text;
    EXPECT_EQ(FrameDisplayText(c.bytes.data()), c.text);
  }
}
