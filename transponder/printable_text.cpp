/*
 * Builds a new string in one pass over the bytes, swapping control characters for escapes.
 */
#include "transponder/printable_text.h"

#include <cstdio>

namespace transponder {

namespace {

void AppendHex(std::string& out, unsigned char byte) {
  // Backslash, x, two digits and the final NUL fill all five; an unsigned char never needs a third
  // digit.
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02X", byte);
  out += escape;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: a terminal that takes C1 codes reads U+009B as CSI.
      AppendHex(out, c);
      // The second byte is consumed here too, so C2 9B gives \xC2\x9B; other pairs, such as C2 A9,
      // are copied.
      AppendHex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace transponder
