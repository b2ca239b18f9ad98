#pragma once

#include <string>
#include <string_view>

namespace transponder {

// A name, or a message that holds names, as it may go to standard error or a
// message box: a device name chosen by whoever made the link or wrote
// norq.ini must not start a line of its own there, nor send a terminal its
// sequences. Control characters (C0, DEL, and C1 in UTF-8) become \n, \r, \t
// or \xHH; everything else, the backslash too, stays as it is, so a path
// shown can still be copied into norq.ini.
std::string PrintableText(std::string_view text);

}  // namespace transponder
