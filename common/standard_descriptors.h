#pragma once

namespace shell {

// Standard input, output and error that are not open get /dev/null, before
// the program opens anything else (a launcher may start it with them
// closed): otherwise the next descriptors take their numbers, and what is
// written to standard error goes into them: the serial device, the ending
// signals' pipe or the X connection, where a window then hangs. Returns
// false when standard output was not open.
bool KeepStandardDescriptors();

}  // namespace shell
