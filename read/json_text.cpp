#include "read/json_text.h"

namespace shell {

std::string JsonText(const nlohmann::ordered_json& value) {
  // An indented dump has the separators ": " and ",\n" and a newline inside
  // every non-empty bracket; strings never hold a raw newline (it is
  // escaped), so each newline is layout and can be closed up to one line.
  const std::string indented = value.dump(0, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string line;
  line.reserve(indented.size());
  for (size_t i = 0; i < indented.size(); ++i) {
    const char c = indented[i];
    if (c != '\n') {
      line += c;
    } else if (!line.empty() && line.back() == ',') {
      line += ' ';
    }
  }
  return line;
}

}  // namespace shell
