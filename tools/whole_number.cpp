/*
 * Builds the number digit by digit, leaving value untouched on failure; at most 12 characters
 * cannot overflow a 64-bit long.
 */
#include "whole_number.h"

namespace reader_sim {

int ParseWholeNumber(const std::string& text, long lowest, long highest, long& value) {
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

}  // namespace reader_sim
