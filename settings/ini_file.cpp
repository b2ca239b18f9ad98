#include "settings/ini_file.h"

#include <cstdint>
#include <string_view>

#include "transponder/frame.h"

namespace shell {

namespace {

// The class library reads a value into a buffer of 2048 characters.
constexpr size_t kMaxValueLength = 2047;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The value as the Windows reading hands it over: a C string, without a
// pair of enclosing quotes, cut to the caller's buffer.
std::string DeliveredValue(std::string_view raw) {
  const size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
    raw = raw.substr(1, raw.size() - 2);
  if (raw.size() > kMaxValueLength) raw = raw.substr(0, kMaxValueLength);
  return std::string(raw);
}

// Hex digits to a 32-bit pattern; false when empty, not hex, or wider than 32 bits.
bool ParseHex(std::string_view digits, uint32_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    const int digit = transponder::HexDigitValue(c);
    if (digit < 0 || value > 0x0FFFFFFFu) return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return true;
}

// Decimal digits; false when empty, not decimal, or beyond int32 with the sign applied.
bool ParseDecimal(std::string_view digits, bool negative, int32_t& value) {
  if (digits.empty()) return false;
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude));
  return true;
}

void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 text after its byte-order mark, as UTF-8 (the rest of the program,
// and a device path, speak UTF-8). A surrogate without its partner becomes
// U+FFFD; an odd last byte is no character and is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    const auto hi = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 0 : 1)]);
    const auto lo = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 1 : 0)]);
    return (uint32_t{hi} << 8) | lo;
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(0xFFFD, out);
    } else {
      AppendUtf8(u, out);
    }
  }
  return out;
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// The value of key in section of text that DecodedText has given.
std::optional<std::string> FindIniValue(std::string_view text, const std::string& section, const std::string& key) {
  bool inWantedSection = false;
  while (!text.empty()) {
    // A lone CR ends a line too; the empty lines that CR LF and "\r\r\n"
    // then leave are skipped as any empty line is.
    size_t end = 0;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end < text.size() ? end + 1 : text.size());

    line = Trimmed(line);
    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        if (inWantedSection) return std::nullopt;  // only the first section of a name counts
        inWantedSection = SameName(Trimmed(line.substr(1, close - 1)), section);
        continue;
      }
    }
    if (!inWantedSection) continue;

    const size_t equals = line.find('=');
    const std::string_view name = Trimmed(line.substr(0, equals));
    if (!SameName(name, key)) continue;
    if (equals == std::string_view::npos) return std::nullopt;  // a key without a value
    return DeliveredValue(Trimmed(line.substr(equals + 1)));
  }
  return std::nullopt;
}

// The file's text as the reading sees it: without a UTF-8 byte-order mark,
// and as UTF-8 when a UTF-16 byte-order mark (LE or BE) opens the file.
std::string DecodedText(const std::string& fileContents) {
  const std::string_view bytes = fileContents;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return Utf16ToUtf8(bytes.substr(2), false);
  if (bytes.substr(0, 2) == "\xFE\xFF") return Utf16ToUtf8(bytes.substr(2), true);
  return fileContents;
}

}  // namespace

IniFile::IniFile(const std::string& fileContents) : text_(DecodedText(fileContents)) {}

std::optional<std::string> IniFile::Value(const std::string& section, const std::string& key) const {
  return FindIniValue(text_, section, key);
}

std::optional<std::string> ReadIniValue(const std::string& contents, const std::string& section,
                                        const std::string& key) {
  return IniFile(contents).Value(section, key);
}

bool TryStrToInt(const std::string& text, int& value) {
  std::string_view rest = text;
  uint32_t pattern = 0;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    if (!ParseHex(rest.substr(2), pattern)) return false;
    value = static_cast<int32_t>(pattern);
    return true;
  }

  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '$') {
    if (!ParseHex(rest.substr(1), pattern)) return false;
    value = static_cast<int32_t>(negative ? 0u - pattern : pattern);
    return true;
  }
  int32_t decimal = 0;
  if (!ParseDecimal(rest, negative, decimal)) return false;
  value = decimal;
  return true;
}

int StrToIntDef(const std::string& text, int fallback) {
  int value = fallback;
  return TryStrToInt(text, value) ? value : fallback;
}

}  // namespace shell
