/*
 * Lays a table out as text that grows line by line: the constructor writes titles and rules, and
 * rows and notes are appended in call order. Titles, rules and rows share Line, which keeps them
 * aligned.
 */
#include "bench/column_table.h"

#include <utility>

namespace bench {

ColumnTable::ColumnTable(std::vector<Column> columns) : columns_(std::move(columns)) {
  std::vector<std::string> titles, rules;
  for (size_t i = 0; i < columns_.size(); ++i) {
    titles.push_back(columns_[i].title);
    // The last column's width goes unused.
    rules.emplace_back(i + 1 < columns_.size() ? columns_[i].width : columns_[i].title.size(), '-');
  }
  text_ = Line(titles) + Line(rules);
}

void ColumnTable::AddRow(const std::vector<std::string>& cells) { text_ += Line(cells); }

void ColumnTable::AddLine(const std::string& line) { text_ += line + "\n"; }

std::string ColumnTable::Line(const std::vector<std::string>& cells) const {
  std::string line;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string cell = i < cells.size() ? cells[i] : "";
    if (i > 0) line += "  ";
    // Comparing first keeps the unsigned subtraction from wrapping. An overlong cell is not cut
    // but pushes the rest right; "45" right-aligned in width 5 gets three blanks before it.
    const size_t fill =
        i + 1 < columns_.size() && cell.size() < columns_[i].width ? columns_[i].width - cell.size() : 0;
    if (columns_[i].align == Align::kRight) line += std::string(fill, ' ');
    line += cell;
    if (columns_[i].align == Align::kLeft) line += std::string(fill, ' ');
  }
  return line + "\n";
}

}  // namespace bench
