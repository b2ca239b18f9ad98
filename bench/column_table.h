#pragma once

#include <string>
#include <vector>

namespace bench {

// A table of measurements as plain text: the titles, a rule of dashes under
// each, then the rows. Every column but the last is padded to its width, its
// text on the left or, for numbers, on the right, the columns two blanks
// apart; the last one is as long as its text, and its rule as its title.
class ColumnTable {
 public:
  enum class Align { kLeft, kRight };
  struct Column {
    std::string title;
    size_t width;
    Align align;
  };

  explicit ColumnTable(std::vector<Column> columns);

  // A row, a cell a column.
  void AddRow(const std::vector<std::string>& cells);
  // A line of its own, as it is: a note on the row before.
  void AddLine(const std::string& line);

  const std::string& Text() const { return text_; }

 private:
  std::string Line(const std::vector<std::string>& cells) const;

  std::vector<Column> columns_;
  std::string text_;
};

}  // namespace bench
