/*
 * Starts a Python script as a child process, waits for it within a time limit, and turns its
 * standard output into figures for each mode and a list of errors. Run hands each line to Parse,
 * which stores the figures under the mode that ModeNamed finds or adds. The Worst functions then
 * reduce those modes to one figure. Modes and errors are not cleared between calls of Run.
 */
#include "bench/ui_probe.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <sstream>

namespace bench {

namespace {

constexpr int kStartMs = 10000;

// The two member pointers choose the Spread of a mode and the figure in it to compare. A mode with
// count 0 is passed over, so its -1 or 0 never stands for a measurement.
double Worst(const std::vector<UiProbe::Mode>& modes, double UiProbe::Spread::*figure,
             UiProbe::Spread UiProbe::Mode::*which) {
  double worst = -1;
  for (const UiProbe::Mode& mode : modes)
    if ((mode.*which).count > 0) worst = std::max(worst, (mode.*which).*figure);
  return worst;
}

}  // namespace

int UiProbe::Run(const std::string& python, const std::string& script, const std::string& demo,
                 const std::string& simulator, double seconds, int endeRuns) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QString::fromStdString(python), {QString::fromStdString(script), "--demo", QString::fromStdString(demo),
                                               "--simulator", QString::fromStdString(simulator), "--seconds",
                                               QString::number(seconds), "--ende-runs", QString::number(endeRuns)});
  if (!child.waitForStarted(kStartMs)) {
    errors_.push_back("cannot run " + python + " " + script + ": " + child.errorString().toStdString());
    return -1;
  }
  // Four modes, each with pings, keys and its Ende runs; and the starts.
  const int allowedMs = static_cast<int>((4 * (2 * seconds + 2 + endeRuns * 4) + 60) * 1000);
  // With 10 seconds and 5 runs the limit is (4 * (20 + 2 + 20) + 60) * 1000 = 228000 ms. After the
  // kill, the second wait lets the child's end be noticed before its output and status are read.
  if (!child.waitForFinished(allowedMs)) {
    child.kill();
    child.waitForFinished();
    errors_.push_back("ui_responsiveness.py did not end in time");
  }
  // Parsed before the status is judged, so that what a failed or killed script had already printed
  // is kept.
  std::istringstream output(child.readAllStandardOutput().toStdString());
  for (std::string line; std::getline(output, line);) Parse(line);
  if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    errors_.push_back("ui_responsiveness.py ended with status " + std::to_string(child.exitCode()));
    return -1;
  }
  return 0;
}

// The reference points into modes_ and may dangle once another mode is added, so use it before the
// next call.
UiProbe::Mode& UiProbe::ModeNamed(const std::string& name) {
  for (Mode& mode : modes_)
    if (mode.name == name) return mode;
  modes_.push_back(Mode{name, {}, {}, {}, 0, 0});
  return modes_.back();
}

void UiProbe::Parse(const std::string& line) {
  std::istringstream fields(line);
  std::string kind, mode;
  fields >> kind;
  if (kind == "error") {
    errors_.push_back(line.substr(6));
    return;
  }
  fields >> mode;
  Spread spread;
  int overwritten = 0, newData = 0;
  if (kind == "ping") {
    fields >> spread.count >> spread.median >> spread.p99 >> spread.max;
  } else if (kind == "key") {
    fields >> spread.count >> spread.median >> spread.p99 >> spread.max >> overwritten >> newData;
  } else if (kind == "ende") {
    fields >> spread.count >> spread.median >> spread.max;
    // An ende line carries no 99th percentile; the maximum takes its place.
    spread.p99 = spread.max;
  } else {
    return;
  }
  // One field that cannot be read leaves the stream failed, so a short line is reported whole and
  // no mode is added or changed for it.
  if (!fields) {
    errors_.push_back("cannot read: " + line);
    return;
  }
  // A later line of the same kind and mode replaces the earlier figures.
  Mode& m = ModeNamed(mode);
  (kind == "ping" ? m.ping : kind == "key" ? m.key : m.ende) = spread;
  if (kind == "key") {
    m.keysOverwritten = overwritten;
    m.keysNewData = newData;
  }
}

double UiProbe::WorstPingP99() const { return Worst(modes_, &Spread::p99, &Mode::ping); }
double UiProbe::WorstKeyP99() const { return Worst(modes_, &Spread::p99, &Mode::key); }
double UiProbe::WorstEnde() const { return Worst(modes_, &Spread::max, &Mode::ende); }

std::string UiProbe::Describe(const std::string& mode) {
  if (mode == "silent") return "silent reader";
  if (mode == "every300") return "a frame every 300 ms";
  if (mode == "default") return "simulator's default";
  if (mode == "noport") return "no port";
  return mode;
}

}  // namespace bench
