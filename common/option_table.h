#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Command lines read from one table of options, for every program here.
namespace cli {

// What an option does with its value ("" for a flag): 0, or -1 with a
// one-line reason in error.
using Apply = std::function<int(const std::string& value, std::string& error)>;

struct Option {
  std::string name;       // "--interval", or a single-dash "-session"
  std::string shortName;  // "-h"; empty for none
  bool takesValue = false;
  Apply apply;
  std::string needs = "a value";  // what a missing value says the option needs
  bool valueOptional = false;     // a flag that may take "--name=VALUE"; alone, apply gets ""
};

// Reads argv[1..] by the table: "--name VALUE", "--name=VALUE", flags
// alone; "--" ends the options, as GNU programs have it. Returns 0, or -1 with a one-line reason in error ("unknown
// option
// --x", "--mode needs a value", "unexpected argument \"x\"", or what an
// option's apply said). Every option's apply runs in the order given.
int Parse(int argc, const char* const* argv, const std::vector<Option>& table, std::string& error);

// What a program says about itself on its command line.
struct Program {
  const char* name;       // "norq-read": the first word of its messages and of --version
  const char* usageLine;  // ends in a line end
  const char* helpText;
  const char*
      settings;  // where its settings come from, for a stray argument: "the port comes from norq.ini"; may be null
};

constexpr int kRunProgram = -1;
constexpr int kExitBadArguments = 2;

// A program's whole command line: table and -h/--help and --version, which
// are answered here. Prints the help or the version to out, or what is wrong
// and the usage line to err, and returns the status to exit with (0, or
// kExitBadArguments); kRunProgram when the program is to run.
int HandleCommandLine(int argc, const char* const* argv, std::vector<Option> table, const Program& program,
                      std::FILE* out, std::FILE* err);

// What is wrong with a command line, and the usage line, to err; returns
// kExitBadArguments. For a program's own checks once the table has been read.
int BadArguments(const Program& program, const std::string& reason, std::FILE* err);

// An argument as a message shows it: up to its first ":" and the "/" after
// it alone, then "...", since what follows may be a URL's password
// ("mqtt://door:secret@broker") typed where something else goes.
std::string ShownArgument(const std::string& text);

// Decimal digits only (no sign, blank or suffix), from lowest to highest.
// Returns 0 with value set, or -1.
int ParseRangedNumber(const std::string& text, long lowest, long highest, long& value);

// A flag that sets target.
Option Flag(std::string name, std::string shortName, bool& target);

// An option whose value is a ranged number, handed to store; a value out of
// range, or none, says "NAME needs RANGE", range as "1 to 1000 ms".
Option Ranged(std::string name, long lowest, long highest, std::string range, std::function<void(long)> store);

// A flag that may be given a value as "--name=VALUE" only: store gets ""
// for the flag alone; "--name=" says "NAME needs WHAT".
Option OptionalText(std::string name, std::string what, std::function<void(const std::string&)> store);

// An option whose value is any text but an empty one, handed to store;
// an empty value, or none, says "NAME needs WHAT".
Option Text(std::string name, std::string what, std::function<void(const std::string&)> store);

}  // namespace cli
