// norq-read's command line, read by the one option table.

#include "read/read_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "common/option_table.h"
#include "tests/support/test_files.h"

namespace {

struct Answer : testing_support::Captured {
  shell::ReadOptions options;
};

Answer HandleArguments(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"norq-read"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  Answer answer;
  static_cast<testing_support::Captured&>(answer) =
      testing_support::CaptureStreams([&](std::FILE* out, std::FILE* err) {
        return shell::HandleReadCommandLine(static_cast<int>(argv.size()), argv.data(), answer.options, out, err);
      });
  return answer;
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string said;                 // on stdout for status 0, on stderr for status 2
  shell::ReadOptions options = {};  // for a run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ReadCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ReadCommandLine, RunsOrAnswers) {
  const Case& c = GetParam();
  const Answer answer = HandleArguments(c.args);
  ASSERT_EQ(answer.status, c.status) << answer.err;
  if (c.status == shell::kRunReader) {
    EXPECT_EQ(answer.out + answer.err, "");
    EXPECT_EQ(answer.options.device, c.options.device);
    EXPECT_EQ(answer.options.json, c.options.json);
    EXPECT_EQ(answer.options.everyCycle, c.options.everyCycle);
    EXPECT_EQ(answer.options.count, c.options.count);
    return;
  }
  const std::string& text = c.status == 0 ? answer.out : answer.err;
  EXPECT_EQ(c.status == 0 ? answer.err : answer.out, "");
  EXPECT_NE(text.find(c.said), std::string::npos) << c.said << " in:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ReadCommandLine,
    ::testing::Values(
        Case{"none: the port from norq.ini, plain lines for cards", {}, shell::kRunReader, "", {}},
        Case{"everything",
             {"--device", "/dev/ttyUSB0", "--json", "--all", "--count", "5"},
             shell::kRunReader,
             "",
             {"/dev/ttyUSB0", true, true, 5}},
        Case{"values after =",
             {"--device=/dev/serial/by-id/x", "--count=1"},
             shell::kRunReader,
             "",
             {"/dev/serial/by-id/x", false, false, 1}},
        Case{"help", {"--help"}, 0, "usage: norq-read [--device PATH]"}, Case{"short help", {"-h"}, 0, "Exit status:"},
        Case{"version", {"--version"}, 0, "norq-read " NORQ_VERSION "\n"},
        Case{"a count of none",
             {"--count", "0"},
             cli::kExitBadArguments,
             "norq-read: --count needs 1 to 1000000000 lines, not \"0\"\nusage: norq-read"},
        Case{"a count that is no number", {"--count", "5x"}, cli::kExitBadArguments, "--count needs"},
        Case{
            "a device without a path", {"--device"}, cli::kExitBadArguments, "norq-read: --device needs a device path"},
        Case{"an empty device", {"--device="}, cli::kExitBadArguments, "--device needs a device path"},
        Case{"a device without its option",
             {"/dev/ttyUSB0"},
             cli::kExitBadArguments,
             "unexpected argument \"/dev/ttyUSB0\" (the device comes from norq.ini or --device)"},
        Case{"an unknown option", {"--colour"}, cli::kExitBadArguments, "norq-read: unknown option --colour"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
