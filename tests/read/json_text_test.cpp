// JSON as norq-read writes it: any bytes give valid JSON, on one line in the
// layout of its lines, nested values included.

#include "read/json_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// U+FFFD in UTF-8, in place of what is no UTF-8
const std::string kReplaced = "\xef\xbf\xbd";

struct JsonCase {
  std::string text;
  std::string json;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.json; }

class JsonString : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, IsValidJsonForAnyBytes) {
  EXPECT_EQ(shell::JsonText(nlohmann::ordered_json(GetParam().text)), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, JsonString,
    ::testing::Values(JsonCase{"", "\"\""}, JsonCase{"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
                      JsonCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
                      JsonCase{std::string("nul\0", 4), "\"nul\\u0000\""},
                      // Ö, €, an emoji: kept as they are
                      JsonCase{"\xc3\x96 \xe2\x82\xac \xf0\x9f\x94\x91", "\"\xc3\x96 \xe2\x82\xac \xf0\x9f\x94\x91\""},
                      // Latin-1 Ö, a lone continuation byte, a sequence cut at the end: one each
                      JsonCase{"\xd6-\x80-\xe2\x82", "\"" + kReplaced + "-" + kReplaced + "-" + kReplaced + "\""},
                      // a cut sequence right before a whole one: the whole one stays
                      JsonCase{"\xe2\x82\xe2\x82\xac", "\"" + kReplaced + "\xe2\x82\xac\""},
                      // overlong "/", a surrogate, past U+10FFFF, a byte no UTF-8 has: one for each byte,
                      // as no well-formed sequence begins with any of their first two
                      JsonCase{"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
                               "\"" + kReplaced + kReplaced + " " + kReplaced + kReplaced + kReplaced + " " +
                                   kReplaced + kReplaced + kReplaced + kReplaced + " " + kReplaced + "\""}));

// Nested values (a payload with a block inside) keep the one-line layout.
TEST(JsonText, NestedValuesStayOnOneLine) {
  nlohmann::ordered_json value;
  value["name"] = "door\n1";
  value["device"] = {{"ids", nlohmann::ordered_json::array({"a", "b"})}, {"empty", nlohmann::ordered_json::object()}};
  value["list"] = nlohmann::ordered_json::array();
  value["n"] = 3;
  EXPECT_EQ(shell::JsonText(value),
            "{\"name\": \"door\\n1\", \"device\": {\"ids\": [\"a\", \"b\"], \"empty\": {}}, \"list\": [], \"n\": 3}");
}

}  // namespace
