#pragma once

#include <string>
#include <vector>

#include "transponder/poll_cycle.h"

namespace linekit {

// A cycle's outcomes, kept as they come: every status and every data text.
class RecordedOutput : public transponder::PollCycle::Output {
 public:
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void SetDataAndRepaint(const std::string& text) override { data.push_back(text); }
  // The last status; empty before the first.
  std::string Status() const { return statuses.empty() ? std::string() : statuses.back(); }
  // The last data shown; empty before the first.
  std::string Data() const { return data.empty() ? std::string() : data.back(); }

  std::vector<std::string> statuses;
  std::vector<std::string> data;
};

}  // namespace linekit
