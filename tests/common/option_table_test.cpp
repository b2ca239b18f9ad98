// The option table every program reads its command line by.

#include "common/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Each parsing test turns a list of strings into an argument vector, hands it to cli::Parse with a
// table of four options, and compares the status, the error text and what the options stored. The
// flag writes straight into this struct, while the ranged and text options store through
// callbacks. An interval of -1 lies outside the accepted 1 to 3600000, so it shows that the option
// was not given. The last test calls cli::ParseRangedNumber directly, without a table.
struct Seen {
  bool verbose = false;
  long interval = -1;
  std::string link;
  std::string session;
};

// A small table of each kind of option, and what one command line made of it.
struct Outcome {
  int status = 0;
  std::string error;
  Seen seen;
};

// The table refers into outcome.seen by reference, so outcome is declared first and outlives it.
Outcome ParseWith(const std::vector<std::string>& args) {
  Outcome outcome;
  Seen& seen = outcome.seen;
  const std::vector<cli::Option> table = {
      cli::Flag("--verbose", "-v", seen.verbose),
      cli::Ranged("--interval", 1, 3600000, "1 to 3600000 ms", [&](long ms) { seen.interval = ms; }),
      cli::Text("--link", "a path", [&](const std::string& path) { seen.link = path; }),
      cli::Text("-session", "a session id", [&](const std::string& id) { seen.session = id; }),
  };
  // Element 0 stands for the program name, which Parse skips. The other pointers lead into the
  // strings of args, which must stay unchanged until Parse returns.
  std::vector<const char*> argv = {"program"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  outcome.status = cli::Parse(static_cast<int>(argv.size()), argv.data(), table, outcome.error);
  return outcome;
}

TEST(OptionTable, ReadsEachKindOfOption) {
  struct Row {
    std::vector<std::string> args;
    bool verbose;
    long interval;
    std::string link;
  };
  // A "--" ends the options, but directly after --link it is that option's value, so the last row
  // yields the link "--".
  const Row rows[] = {
      {{}, false, -1, ""},
      {{"--verbose"}, true, -1, ""},
      {{"-v"}, true, -1, ""},
      {{"--interval", "300"}, false, 300, ""},
      {{"--interval=300"}, false, 300, ""},
      {{"--link", "/tmp/r", "-v", "--interval", "1"}, true, 1, "/tmp/r"},
      {{"-v", "--"}, true, -1, ""},
      {{"--link", "--"}, false, -1, "--"},
  };
  for (const Row& row : rows) {
    const Outcome outcome = ParseWith(row.args);
    const std::string args = ::testing::PrintToString(row.args);
    EXPECT_EQ(outcome.status, 0) << args << ": " << outcome.error;
    EXPECT_EQ(outcome.seen.verbose, row.verbose) << args;
    EXPECT_EQ(outcome.seen.interval, row.interval) << args;
    EXPECT_EQ(outcome.seen.link, row.link) << args;
  }
}

TEST(OptionTable, SaysWhatIsWrong) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"--interval", "0"}, "--interval needs 1 to 3600000 ms, not \"0\""},
      {{"--interval", "3600001"}, "--interval needs 1 to 3600000 ms, not \"3600001\""},
      {{"--interval", "1.5"}, "--interval needs 1 to 3600000 ms, not \"1.5\""},
      {{"--interval"}, "--interval needs 1 to 3600000 ms"},
      {{"--link="}, "--link needs a path"},
      {{"--verbose=1"}, "unknown option --verbose=1"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--interval", "5", "stray"}, "unexpected argument \"stray\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"--", "--verbose"}, "unexpected argument \"--verbose\""},
      {{"--", "--"}, "unexpected argument \"--\""},
      // A URL in the wrong place may hold a password: shown up to its scheme.
      {{"mqtt://door:secret@broker"}, "unexpected argument \"mqtt://...\""},
      {{"--mqt=mqtt://door:secret@broker"}, "unknown option --mqt=mqtt://..."},
      {{"--interval", "door:secret"}, "--interval needs 1 to 3600000 ms, not \"door:...\""},
  };
  for (const auto& [args, error] : rows) {
    const Outcome outcome = ParseWith(args);
    EXPECT_EQ(outcome.status, -1) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.error, error);
  }
}

TEST(OptionTable, ASingleDashOptionTakesTheNextArgument) {
  const Outcome outcome = ParseWith({"-session", "10a3f4c2e1000170_1"});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_EQ(outcome.seen.session, "10a3f4c2e1000170_1");
}

TEST(RangedNumber, DigitsOnlyWithinTheRange) {
  struct Row {
    const char* text;
    long value;  // -1: refused
  };
  // "0012" is decimal 12, not octal 10. The sign and the leading blank are refused although strtol
  // would take both.
  const Row rows[] = {{"1", 1},   {"1000", 1000}, {"0012", 12}, {"0", -1}, {"1001", -1},          {"+3", -1},
                      {" 3", -1}, {"3 ", -1},     {"1e3", -1},  {"", -1},  {"9999999999999", -1}, {"-1", -1}};
  for (const Row& row : rows) {
    long value = -1;
    const int status = cli::ParseRangedNumber(row.text, 1, 1000, value);
    EXPECT_EQ(status, row.value < 0 ? -1 : 0) << row.text;
    if (row.value >= 0) {
      EXPECT_EQ(value, row.value) << row.text;
    }
  }
}

}  // namespace
