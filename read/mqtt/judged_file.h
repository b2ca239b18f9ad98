#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace shell {

// The whole of a file norq-read is given to read (a certificate, a key), by
// the password file's rules: it must be a regular file, judged before it is
// opened, so a FIFO or a device put in its place is refused unopened instead
// of holding the open for ever; and it may be no larger than limit. what
// names it in a message ("the key file"). 0 with text and the file's mode
// bits, or -1 with the reason in error (never the contents) and errno as
// the open left it when the file could not be opened.
int ReadJudgedFile(const std::string& path, const std::string& what, size_t limit, std::string& text, mode_t& mode,
                   std::string& error);

}  // namespace shell
