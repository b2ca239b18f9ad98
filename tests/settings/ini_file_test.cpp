// The reading of Windows initialisation files: the number rules and how a
// value is delivered.

#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/support/working_dir_fixture.h"

using shell::ReadIniValue;
using shell::StrToIntDef;
using testing_support::Utf16;

namespace {

using namespace std::string_literals;  // "...\0..."s keeps the NUL bytes

// Since text is a C string, no row here can hold a NUL; the ReadIniValue table covers that case,
// where a NUL ends the value.
struct NumberCase {
  const char* text;
  int expected;  // kUnreadable when the fallback must come back
};
// No row has 77 as its number, so getting it back shows that the fallback was taken.
constexpr int kUnreadable = 77;

// Blanks and a sign may come before decimal digits or a $ number, but 0x counts only at the very
// start: " $a" gives 10, " 0x3" is refused.
TEST(StrToIntDef, FollowsTheClassLibraryRules) {
  // Eight hex digits fill 32 bits and are taken as signed, so $FFFFFFFF is -1 and -$FFFFFFFF, its
  // negation, is 1. Overflow goes by value, not by digit count: 0x00000000A has nine digits and
  // gives 10, while $100000003 is refused, where dropping the high bits would give 3.
  const NumberCase cases[] = {
      {"3", 3},
      {"0003", 3},
      {"   3", 3},
      {"+3", 3},
      {" -3", -3},
      {"", kUnreadable},
      {"abc", kUnreadable},
      {"3 ", kUnreadable},
      {"\t3", kUnreadable},
      {"- 3", kUnreadable},
      {"+-3", kUnreadable},
      {"-", kUnreadable},
      {"3.0", kUnreadable},
      {"1e3", kUnreadable},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x00000000A", 10},
      {"0xFFFFFFFF", -1},
      {"0x", kUnreadable},
      {"0xG", kUnreadable},
      {"0x-1", kUnreadable},
      {"0x100000000", kUnreadable},
      {" 0x3", kUnreadable},
      {"-0x3", kUnreadable},
      {"$1F", 31},
      {" $a", 10},
      {"-$1F", -31},
      {"+$4", 4},
      {"$", kUnreadable},
      {"$ 1", kUnreadable},
      {"$-1", kUnreadable},
      {"$FFFFFFFF", -1},
      {"$80000000", INT_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000001", 1},
      {"$100000000", kUnreadable},
      {"$100000003", kUnreadable},
      {"2147483647", INT_MAX},
      {"2147483648", kUnreadable},
      {"-2147483648", INT_MIN},
      {"-2147483649", kUnreadable},
      {"4294967299", kUnreadable},
      {"99999999999999999999999", kUnreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, kUnreadable), c.expected) << '"' << c.text << '"';
}

struct ValueCase {
  const char* name;
  // A std::string, so that rows written as s literals keep what follows a NUL.
  std::string contents;
  // nullopt means that no value was found, unlike an empty one: "K=" gives "", but a K line
  // without = gives nullopt and ends the search, so the K=1 after it is not reached.
  std::optional<std::string> expected;
  const char* key = "K";  // asked for in section S
};

TEST(ReadIniValue, DeliversTheValueAsTheWindowsReadingDoes) {
  // Two rows fix the order of the steps: cut at a NUL, drop one matching pair of quotes, then cut
  // to 2047 characters. '1' NUL ' gives 1, where dropping the outer quotes first would leave 1'. A
  // quoted value of 2046 characters, 2048 with its quotes, comes back whole, where cutting first
  // would lose the closing quote.
  const ValueCase cases[] = {
      {"value after the first =", "[S]\nK=a=b\n", "a=b"},
      {"empty value", "[S]\nK=\n", ""},
      {"key without =", "[S]\nK\nK=1\n", std::nullopt},
      {"blanks and tabs dropped", "[ \tS\t ]\n \tK \t=\t a b \t\n", "a b"},
      {"double quotes dropped", "[S]\nK=\" a \"\n", " a "},
      {"single quotes dropped", "[S]\nK='a'\n", "a"},
      {"empty quoted", "[S]\nK=''\n", ""},
      {"lone quote kept", "[S]\nK=\"\n", "\""},
      {"mixed quotes kept", "[S]\nK=\"a'\n", "\"a'"},
      {"quote inside kept", "[S]\nK=a\"b\"\n", "a\"b\""},
      {"no end-of-line comment", "[S]\nK=3 ; COM3\n", "3 ; COM3"},
      {"comment line", "[S]\n ;K=1\nK=2\n", "2"},
      {"commented section", ";[S]\nK=1\n", std::nullopt},
      // Only ";" begins a comment: a key may begin with "#", and none is found where ";" begins the line.
      {"# begins no comment", "[S]\n#K=1\n", "1", "#K"},
      {"; begins a comment, not a key", "[S]\n;K=1\n", std::nullopt, ";K"},
      {"value ends at NUL", "[S]\nK=12\0junk\n"s, "12"},
      {"quotes after the NUL cut", "[S]\nK='1'\0'\n"s, "1"},
      {"key before any section", "K=1\n[S]\n", std::nullopt},
      {"first section of the name only", "[S]\nX=1\n[s]\nK=2\n", std::nullopt},
      {"first key wins", "[S]\nk=1\nK=2\n", "1"},
      {"other section between", "[T]\nK=1\n[S]\nK=2\n[T]\n", "2"},
      {"section line with text after ]", "[S] x\nK=1\n", "1"},
      {"[ without ] is no section", "[S\nK=1\n", std::nullopt},
      {"CR LF", "[S]\r\nK=1\r\n", "1"},
      {"byte-order mark", "\xEF\xBB\xBF[S]\nK=1\n", "1"},
      {"no final line end", "[S]\nK=1", "1"},
      {"lone CR ends a line", "[S]\rK=1\rL=2\r", "1"},
      {"CR CR LF", "[S]\r\r\nK=1\r\r\n", "1"},
      {"CR inside a value ends it", "[S]\nK=1\r2\n", "1"},
      {"CR-only comment line", "[S]\r;K=1\rK=2", "2"},
      {"UTF-16 LE", Utf16(u"[S]\r\nK=1\r\n"), "1"},
      {"UTF-16 BE", Utf16(u"[S]\r\nK=1\r\n", true), "1"},
      {"UTF-16 names without regard to case", Utf16(u"[s]\nk=1\n"), "1"},
      {"UTF-16 value as UTF-8", Utf16(u"[S]\nK=\u00D6l \u20AC\n"), "\xC3\x96l \xE2\x82\xAC"},
      {"UTF-16 surrogate pair", Utf16(u"[S]\nK=\U0001F600\n", true), "\xF0\x9F\x98\x80"},
      {"UTF-16 lone surrogate",
       Utf16(u"[S]\nK=a\xD800"
             u"b\n"),
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-16 odd last byte dropped", Utf16(u"[S]\nK=12") + "3", "12"},
      {"UTF-16 NUL ends the value",
       Utf16(u"[S]\nK=1\0"
             u"2\n"s),
       "1"},
      {"UTF-16 without a byte-order mark is not read as such",
       "[\0S\0]\0\n\0K\0=\0"
       "1\0\n\0"s,
       std::nullopt},
      {"UTF-16 byte-order mark after a UTF-8 one",
       "\xEF\xBB\xBF\xFF\xFE[\0S\0]\0\n\0K\0=\0"
       "1\0"s,
       std::nullopt},
      {"cut to 2047 characters", "[S]\nK=" + std::string(5000, 'v') + "\n", std::string(2047, 'v')},
      {"quotes dropped from 2048 characters", "[S]\nK='" + std::string(2046, 'v') + "'\n", std::string(2046, 'v')},
  };
  // The section asked for is S in each row, so the rows with [s] also show that section names
  // match without regard to case.
  for (const auto& c : cases) EXPECT_EQ(ReadIniValue(c.contents, "S", c.key), c.expected) << c.name;
}

}  // namespace
