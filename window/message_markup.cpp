#include "window/message_markup.h"

#include <algorithm>

namespace shell {

QString MessageMarkup(const std::string& text, const std::vector<std::string>& commands) {
  QString markup;
  bool gapBefore = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      gapBefore = !markup.isEmpty();
      continue;
    }
    const bool whole = std::any_of(commands.begin(), commands.end(), [&line](const std::string& command) {
      return !command.empty() && line.find(command) != std::string::npos;
    });
    // A paragraph a line, so that one of them can be kept from wrapping;
    // pre-wrap keeps an indent's blanks as they are (no non-breaking spaces
    // in what is copied).
    markup += QStringLiteral("<p style=\"margin-top:%1px; margin-bottom:0px; white-space:%2\">")
                  .arg(gapBefore ? 12 : 0)
                  .arg(whole ? QStringLiteral("pre") : QStringLiteral("pre-wrap"));
    markup += QString::fromStdString(line).toHtmlEscaped() + QStringLiteral("</p>");
    gapBefore = false;
  }
  return markup;
}

}  // namespace shell
