// norq-demo's command line: what it answers itself, and that it does so
// before Qt wants a display.

#include "window/demo_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "linekit/sim_process.h"
#include "tests/support/test_files.h"

using linekit::SimProcess;

namespace {

using Answer = testing_support::Captured;

// Runs the parser inside the test process, with captured streams in place of stdout and stderr.
// The argv entries point into args, which outlives the call, so no strings are copied. The program
// name comes first, so {"-h"} gives an argc of 2.
Answer HandleArguments(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"norq-demo"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return testing_support::CaptureStreams([&](std::FILE* out, std::FILE* err) {
    return shell::HandleDemoCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
  });
}

// One command line and the reaction expected of it. With kRunWindow, said goes unread, because the
// test returns once both streams have proved empty.
struct Case {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> said;  // each found on stdout for status 0, on stderr for status 2
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// failures then show the description instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, AnswersOrStartsTheWindow) {
  const Case& c = GetParam();
  const Answer answer = HandleArguments(c.args);
  EXPECT_EQ(answer.status, c.status);
  if (c.status == shell::kRunWindow) {
    EXPECT_EQ(answer.out + answer.err, "");
    return;
  }
  // An answer goes to stdout, a complaint to stderr, never both.
  const std::string& text = c.status == 0 ? answer.out : answer.err;
  EXPECT_EQ(c.status == 0 ? answer.err : answer.out, "");
  // Each fragment is searched for on its own, so their order in the text is not checked.
  for (const std::string& needed : c.said)
    EXPECT_NE(text.find(needed), std::string::npos) << needed << " in:\n" << text;
}

// The last case pins precedence: a wrong argument turns even a valid --help into a complaint with
// status 2. The padded digits in the help case keep a 0, 1 or 2 inside other text from matching.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        Case{"none", {}, shell::kRunWindow, {}},
        Case{"session manager's restart", {"-session", "10a3f4c2e1000170_1"}, shell::kRunWindow, {}},
        Case{"help",
             {"--help"},
             0,
             {"usage: norq-demo", "norq.ini", "current working directory", "[Value]", "Port=", "[Ports]", "dialout",
              "--version", "Exit status", "  0  ", "  1  ", "  2  "}},
        Case{"short help", {"-h"}, 0, {"usage: norq-demo", "norq.ini"}},
        Case{"unknown option", {"--frobnicate"}, 2, {"norq-demo: unknown option --frobnicate", "usage: norq-demo"}},
        Case{"Qt's own option", {"-platform", "offscreen"}, 2, {"unknown option -platform"}},
        Case{"a port on the command line", {"COM3"}, 2, {"unexpected argument \"COM3\"", "norq.ini"}},
        Case{"a lone dash", {"-"}, 2, {"unexpected argument \"-\""}},
        Case{"help with a value", {"--help=all"}, 2, {"unknown option --help=all"}},
        Case{"session without its id", {"-session"}, 2, {"-session needs a session id"}},
        Case{"a wrong argument beside help", {"--help", "--frobnicate"}, 2, {"unknown option --frobnicate"}}),
    [](const auto& info) {
      // GoogleTest accepts no spaces or punctuation in test names, so only letters and digits are
      // kept: "Qt's own option" becomes "Qtsownoption". Descriptions must still differ after that,
      // since names have to be unique.
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST(CommandLine, VersionIsOneLineWithTheProjectsVersion) {
  const Answer answer = HandleArguments({"--version"});
  EXPECT_EQ(answer.status, 0);
  // Comparing the whole output also rejects extra lines. NORQ_VERSION must be a string literal for
  // the pieces to join.
  EXPECT_EQ(answer.out, "norq-demo " NORQ_VERSION "\n");
  EXPECT_EQ(answer.err, "");
}

// Sets or clears environment variables for the program about to start, and puts them back.
class ScopedEnvironment {
 public:
  // A null value unsets the variable, which is different from setting it to an empty string.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    // The old value is copied at once, because a later setenv or unsetenv may invalidate the
    // pointer from getenv. nullopt records that the variable was unset, so the destructor removes
    // it again.
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CommandLine, IsAnsweredWithoutADisplay) {
  ScopedEnvironment environment;
  environment.Set("DISPLAY", nullptr);
  environment.Set("WAYLAND_DISPLAY", nullptr);
  // Naming the X11 plugin overrides an inherited choice such as offscreen, which needs no display.
  environment.Set("QT_QPA_PLATFORM", "xcb");
  // Qt gives up with abort(); no core file in the test's folder.
  rlimit noCore{0, 0};
  // Child processes inherit this limit. Unlike the environment, it is not put back when the test
  // ends.
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);

  {
    SimProcess window;
    ASSERT_EQ(window.Start(NORQ_DEMO, {}), 0);
    EXPECT_NE(window.WaitExit(10000), 0) << "the window started, so this is no test without a display";
  }
  struct Run {
    std::vector<std::string> args;
    int status;
    std::string firstWords;
  };
  // Every run needs at least one argument, as the failure messages read args[0].
  for (const Run& run : {Run{{"--help"}, 0, "usage: norq-demo"}, Run{{"--version"}, 0, "norq-demo " NORQ_VERSION},
                         Run{{"--frobnicate"}, 2, "norq-demo: unknown option"}}) {
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_DEMO, run.args), 0);
    EXPECT_EQ(program.WaitExit(10000), run.status) << run.args[0] << "; stderr: " << program.StderrText();
    const std::string text = run.status == 0 ? program.StdoutText() : program.StderrText();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(run.firstWords, 0), 0u) << run.args[0] << ": " << text;
  }
}

}  // namespace
