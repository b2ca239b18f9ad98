// The benchmark's tables as text: titles and their rule, numbers on the
// right, text on the left, the last column as it comes, notes under a row.
#include "bench/column_table.h"

#include <gtest/gtest.h>

namespace {

using Align = bench::ColumnTable::Align;

TEST(ColumnTable, LinesTheColumnsUpUnderTheirTitles) {
  bench::ColumnTable table({{"card", 8, Align::kLeft}, {"every", 5, Align::kRight}, {"result", 0, Align::kLeft}});
  table.AddRow({"whole", "45", "ok"});
  table.AddLine("    a note on that row");
  // A cell wider than its column pushes the rest on, as printf's widths do;
  // an empty last cell leaves the blanks before it.
  table.AddRow({"in pieces, 3 + 3", "1000", ""});
  EXPECT_EQ(table.Text(),
            "card      every  result\n"
            "--------  -----  ------\n"
            "whole        45  ok\n"
            "    a note on that row\n"
            "in pieces, 3 + 3   1000  \n");
}

}  // namespace
