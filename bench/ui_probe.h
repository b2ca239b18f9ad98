#pragma once

#include <string>
#include <vector>

namespace bench {

// The window's responsiveness, measured from outside the process by
// ui_responsiveness.py under an Xvfb of its own: window-manager pings, keys
// into the data field until they are on the screen, clicks on "Ende" until
// the process has ended.
class UiProbe {
 public:
  struct Spread {
    int count = 0;
    double median = -1, p99 = -1, max = -1;  // ms
  };
  struct Mode {
    std::string name;  // silent, every300, default, noport
    Spread ping, key, ende;
    int keysOverwritten = 0;  // taken away by a frame before they were shown
    int keysNewData = 0;      // met a frame with other data, which changed the field itself
  };

  // Runs: python script --demo --simulator --seconds --ende-runs. Returns 0
  // once the script has ended with status 0, -1 otherwise; what it could
  // not measure is in Errors() either way.
  int Run(const std::string& python, const std::string& script, const std::string& demo, const std::string& simulator,
          double seconds, int endeRuns);

  const std::vector<Mode>& Modes() const { return modes_; }
  const std::vector<std::string>& Errors() const { return errors_; }

  // The worst mode's figure: a ping's or a key's 99th percentile, Ende's
  // longest; -1 when no mode measured it.
  double WorstPingP99() const;
  double WorstKeyP99() const;
  double WorstEnde() const;

  static std::string Describe(const std::string& mode);

 private:
  Mode& ModeNamed(const std::string& name);
  void Parse(const std::string& line);

  std::vector<Mode> modes_;
  std::vector<std::string> errors_;
};

}  // namespace bench
