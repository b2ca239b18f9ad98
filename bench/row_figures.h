#pragma once

#include <string>
#include <vector>

namespace bench {

// A table's figures: its rows, each of which says whether it met its
// targets (Row::Met()), and what kept anything from being measured.
template <typename Row>
struct RowFigures {
  std::vector<Row> rows;
  std::vector<std::string> errors;

  // Nothing kept from being measured, and every row met its targets; a
  // table without rows measured nothing.
  bool AllMet() const {
    if (!errors.empty() || rows.empty()) return false;
    for (const Row& row : rows)
      if (!row.Met()) return false;
    return true;
  }
};

}  // namespace bench
