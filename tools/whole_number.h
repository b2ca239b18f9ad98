#pragma once

#include <string>

namespace reader_sim {

// A decimal number of digits only (no sign, no blanks, no suffix) between
// lowest and highest. Returns 0 with value set, or -1.
int ParseWholeNumber(const std::string& text, long lowest, long highest, long& value);

}  // namespace reader_sim
