/*
 * Collects result rows in the order they are added and renders them as text with aligned columns.
 * The other Add methods go through Add, differing only in how they choose the verdict. Text makes
 * two passes over the rows, since the column widths must be known before the first line is built.
 */
#include "bench/result_table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

void ResultTable::Add(const std::string& figure, const std::string& value, const std::string& target, Verdict verdict) {
  rows_.push_back({figure, value, target, verdict});
}

void ResultTable::AddChecked(const std::string& figure, const std::string& value, const std::string& target, bool met) {
  Add(figure, value, target, met ? Verdict::kOk : Verdict::kMissed);
}

void ResultTable::AddInfo(const std::string& figure, const std::string& value) {
  Add(figure, value, "", Verdict::kNone);
}

bool ResultTable::AllMet() const {
  // Rows without a target do not count against the run, and an empty table passes.
  return std::none_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.verdict == Verdict::kMissed; });
}

std::string ResultTable::Number(double value, int decimals) {
  char text[64];
  // The buffer bounds the result to 63 characters; a longer number is cut off.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ResultTable::Text() const {
  // The minimum widths are the lengths of the headings "figure", "value" and "target".
  size_t figureWidth = 6, valueWidth = 5, targetWidth = 6;
  for (const Row& r : rows_) {
    figureWidth = std::max(figureWidth, r.figure.size());
    valueWidth = std::max(valueWidth, r.value.size());
    targetWidth = std::max(targetWidth, r.target.size());
  }
  // Taking the minimum keeps the unsigned subtraction from wrapping when s is wider than the
  // column.
  auto pad = [](const std::string& s, size_t width) { return s + std::string(width - std::min(width, s.size()), ' '); };
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    // Trailing blanks are stripped, so an info row, with empty target and verdict, ends right
    // after its value.
    std::string out = pad(a, figureWidth) + "  " + pad(b, valueWidth) + "  " + pad(c, targetWidth) + "  " + d;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string text = line("figure", "value", "target", "result");
  text += line(std::string(figureWidth, '-'), std::string(valueWidth, '-'), std::string(targetWidth, '-'), "------");
  for (const Row& r : rows_) {
    const char* verdict = r.verdict == Verdict::kOk ? "ok" : r.verdict == Verdict::kMissed ? "MISSED" : "";
    text += line(r.figure, r.value, r.target, verdict);
  }
  return text;
}

}  // namespace bench
