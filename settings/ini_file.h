#pragma once

#include <optional>
#include <string>

namespace shell {

// A Windows initialisation file, read by the rules of the Windows reading:
// a UTF-8 byte-order mark skipped, UTF-16 (LE or BE, by its byte-order mark)
// read as UTF-8; LF, CR LF or a lone CR ending a line; names without regard
// to case; the first section and the first key of a name win; no
// end-of-line comments; enclosing quotes dropped; at most 2047 characters.
class IniFile {
 public:
  // The text is decoded once, for every key asked for afterwards.
  explicit IniFile(const std::string& fileContents);

  // The value of key in section; nullopt when the section, the key or its value is missing.
  std::optional<std::string> Value(const std::string& section, const std::string& key) const;

 private:
  std::string text_;
};

// One value of a file's contents, read as IniFile reads it.
std::optional<std::string> ReadIniValue(const std::string& contents, const std::string& section,
                                        const std::string& key);

// A whole number by the Windows/Delphi rules ("0x1F", "$1F", " -12"): true
// with value set, or false, value untouched, when the text is not one.
bool TryStrToInt(const std::string& text, int& value);

// The same number, or fallback when the text is not one.
int StrToIntDef(const std::string& text, int fallback);

}  // namespace shell
