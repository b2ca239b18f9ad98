#pragma once

#include <QString>
#include <string>
#include <vector>

namespace shell {

// Plain text as markup for a message box's informative text, which has no
// format of its own: every character escaped, so a device name is shown as
// it is and never taken for markup; each line a line, with its indent; an
// empty line a gap before the next. Lines wrap to the box's width, except
// those holding one of the given commands, which stay whole, since a
// command broken at its hyphen ("usermod -" / "aG dialout") reads as two.
QString MessageMarkup(const std::string& text, const std::vector<std::string>& commands = {});

}  // namespace shell
