#include "common/option_table.h"

#include <utility>

#include "transponder/printable_text.h"

namespace cli {

namespace {

// The first match wins, and the pointer leads into table. Skipping empty short names keeps an
// empty argument from matching an entry that has none.
const Option* Find(const std::vector<Option>& table, const std::string& name) {
  for (const Option& option : table)
    if (option.name == name || (!option.shortName.empty() && option.shortName == name)) return &option;
  return nullptr;
}

}  // namespace

std::string ShownArgument(const std::string& text) {
  size_t end = text.find(':');
  if (end == std::string::npos) return text;
  ++end;
  while (end < text.size() && text[end] == '/') ++end;
  return end == text.size() ? text : text.substr(0, end) + "...";
}

int Parse(int argc, const char* const* argv, const std::vector<Option>& table, std::string& error) {
  bool optionsEnded = false;  // after "--" every argument is one, whatever it looks like
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (!optionsEnded && name == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      // No program here takes arguments beside its options.
      error = "unexpected argument \"" + ShownArgument(name) + "\"";
      return -1;
    }
    std::string value;
    const Option* option = Find(table, name);
    // "--name=VALUE" for an option that takes a value; anything else with
    // an "=" is no option of the table.
    const size_t equals = name.find('=');
    bool inlineValue = false;
    if (option == nullptr && name.rfind("--", 0) == 0 && equals != std::string::npos) {
      option = Find(table, name.substr(0, equals));
      if (option != nullptr && (option->takesValue || option->valueOptional)) {
        value = name.substr(equals + 1);
        name.erase(equals);
        inlineValue = true;
      } else {
        option = nullptr;
      }
    }
    if (option == nullptr) {
      error = name.size() > 1 && name[0] == '-' ? "unknown option " + ShownArgument(name)
                                                : "unexpected argument \"" + ShownArgument(name) + "\"";
      return -1;
    }
    if (option->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        error = name + " needs " + option->needs;
        return -1;
      }
      value = argv[++i];
    }
    if (option->valueOptional && inlineValue && value.empty()) {
      error = name + " needs " + option->needs;
      return -1;
    }
    if (option->apply(value, error) != 0) return -1;
  }
  return 0;
}

int ParseRangedNumber(const std::string& text, long lowest, long highest, long& value) {
  // Twelve digits at most keep result below 10^12, within a 64-bit long. Leading zeros count
  // towards the twelve.
  if (text.empty() || text.size() > 12) return -1;
  long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    result = result * 10 + (c - '0');
  }
  if (result < lowest || result > highest) return -1;
  value = result;
  return 0;
}

Option Flag(std::string name, std::string shortName, bool& target) {
  // The option holds a reference, so target must outlive it.
  return {std::move(name), std::move(shortName), false, [&target](const std::string&, std::string&) {
            target = true;
            return 0;
          }};
}

Option Ranged(std::string name, long lowest, long highest, std::string range, std::function<void(long)> store) {
  Option option{name, "", true, {}, range};
  option.apply = [name, lowest, highest, range = std::move(range), store = std::move(store)](const std::string& value,
                                                                                             std::string& error) {
    long number = 0;
    if (ParseRangedNumber(value, lowest, highest, number) != 0) {
      error = name + " needs " + range + ", not \"" + ShownArgument(value) + "\"";
      return -1;
    }
    store(number);
    return 0;
  };
  return option;
}

Option OptionalText(std::string name, std::string what, std::function<void(const std::string&)> store) {
  Option option{std::move(name), "", false, {}, std::move(what), true};
  option.apply = [store = std::move(store)](const std::string& value, std::string&) {
    store(value);
    return 0;
  };
  return option;
}

Option Text(std::string name, std::string what, std::function<void(const std::string&)> store) {
  Option option{name, "", true, {}, what};
  option.apply = [name, what = std::move(what), store = std::move(store)](const std::string& value,
                                                                          std::string& error) {
    // Parse catches only a missing value; "--name=" and an empty next argument arrive here.
    if (value.empty()) {
      error = name + " needs " + what;
      return -1;
    }
    store(value);
    return 0;
  };
  return option;
}

int BadArguments(const Program& program, const std::string& reason, std::FILE* err) {
  // The reason quotes what was given, which may hold anything.
  std::fprintf(err, "%s: %s\n%s", program.name, transponder::PrintableText(reason).c_str(), program.usageLine);
  return kExitBadArguments;
}

int HandleCommandLine(int argc, const char* const* argv, std::vector<Option> table, const Program& program,
                      std::FILE* out, std::FILE* err) {
  bool help = false;
  bool version = false;
  // In front, these two are found before a caller's option of the same name. They refer to the
  // locals above, which outlive the table's use in Parse.
  table.insert(table.begin(), {Flag("--help", "-h", help), Flag("--version", "", version)});
  std::string reason;
  if (Parse(argc, argv, table, reason) != 0) {
    // Recognised by the opening words of Parse's message, so the two texts must change together.
    if (program.settings != nullptr && reason.rfind("unexpected argument", 0) == 0)
      reason += std::string(" (") + program.settings + ")";
    return BadArguments(program, reason, err);
  }
  // Reached only when the whole line was accepted: "--help" beside an unknown option is still an
  // error. Help wins over version.
  if (help) {
    std::fputs(program.helpText, out);
    return 0;
  }
  if (version) {
    std::fprintf(out, "%s %s\n", program.name, NORQ_VERSION);
    return 0;
  }
  return kRunProgram;
}

}  // namespace cli
