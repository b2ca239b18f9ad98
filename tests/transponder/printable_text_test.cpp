#include "transponder/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EscapesWhatCouldMakeALineOrATerminalSequence) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/x\nnorq-read: /dev/x is back", "/dev/x\\nnorq-read: /dev/x is back"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
      {std::string("nul\0and del\x7f", 12), "nul\\x00and del\\x7F"},
      {"C1 \xc2\x9b"
       "2J",
       "C1 \\xC2\\x9B2J"},  // U+009B, CSI to a terminal that takes C1 codes
      {"\xc3\x96"
       "ffnen \xc2\xa0 C:\\com1",
       "\xc3\x96"
       "ffnen \xc2\xa0 C:\\com1"},  // other UTF-8 and the backslash stay
      {"\xc2", "\xc2"},             // a sequence cut short at the end
  };
  for (const Case& c : cases) EXPECT_EQ(transponder::PrintableText(c.text), c.shown) << c.shown;
}

}  // namespace
