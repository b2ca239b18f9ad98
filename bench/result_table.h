#pragma once

#include <string>
#include <vector>

namespace bench {

// The figures of one run, printed as an aligned table.
class ResultTable {
 public:
  enum class Verdict { kOk, kMissed, kNone };

  void Add(const std::string& figure, const std::string& value, const std::string& target, Verdict verdict);
  // A figure with a target: "ok" or "MISSED".
  void AddChecked(const std::string& figure, const std::string& value, const std::string& target, bool met);
  void AddInfo(const std::string& figure, const std::string& value);

  bool AllMet() const;
  std::string Text() const;

  static std::string Number(double value, int decimals = 2);

 private:
  struct Row {
    std::string figure;
    std::string value;
    std::string target;
    Verdict verdict;
  };
  std::vector<Row> rows_;
};

}  // namespace bench
