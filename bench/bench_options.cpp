#include "bench_options.h"

#include <QCommandLineParser>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

namespace bench {

namespace {

constexpr double kDefaultSoakMinutes = 10;

bool IsNumber(const QString& text) {
  bool ok = false;
  const double value = text.toDouble(&ok);
  return ok && std::isfinite(value) && value >= 0;
}

// "--soak" takes its minutes only when a number follows; the parser knows
// no optional values, so a bare one gets the default spelled out.
QStringList WithSoakMinutes(const QStringList& arguments) {
  QStringList spelled;
  for (int i = 0; i < arguments.size(); ++i) {
    spelled << arguments[i];
    if (arguments[i] == QLatin1String("--soak") && (i + 1 >= arguments.size() || !IsNumber(arguments[i + 1])))
      spelled << QString::number(kDefaultSoakMinutes);
  }
  return spelled;
}

int Invalid(const QString& option, const QString& value, std::string& error) {
  error = "--" + option.toStdString() + " wants a number, not \"" + value.toStdString() + "\"";
  return -1;
}

}  // namespace

int ParseBenchOptions(const QStringList& arguments, BenchOptions& options, std::string& error) {
  // Counts and durations, each at least 1 (a run of none measures nothing),
  // and paths; one row an option, its default the value options hold.
  struct Number {
    const char* name;
    const char* help;
    const char* valueName;
    double* value;
  };
  double frames = options.frames, pyserialFrames = options.pyserialFrames, readFrames = options.readFrames,
         endeRuns = options.endeRuns;
  const Number numbers[] = {
      {"frames", "Frames timed through the poll cycle.", "N", &frames},
      {"pyserial-frames", "Frames timed through pyserial.", "N", &pyserialFrames},
      {"read-frames", "Frames timed through norq-read's lines on a pipe.", "N", &readFrames},
      {"idle-seconds", "Seconds of each idle-CPU measurement.", "S", &options.idleSeconds},
      {"ui-seconds", "Seconds of pings, and of keys, in each reader mode.", "S", &options.uiSeconds},
      {"ende-runs", "Clicks on \"Ende\" in each reader mode.", "N", &endeRuns},
  };
  const std::pair<const char*, const char*> pathHelp[] = {
      {"python", "The Python that runs the pyserial comparison."},
      {"pyserial-script", "The pyserial comparison script."},
      {"simulator", "The simulated reader that plays the synchronisation patterns."},
      {"read", "norq-read, whose lines on a pipe are timed."},
      {"demo", "The program whose window the responsiveness table measures."},
      {"ui-script", "The script that measures it under Xvfb."},
  };
  std::string* const paths[] = {&options.python, &options.pyserialScript, &options.simulator, &options.read,
                                &options.demo, &options.uiScript};

  QCommandLineParser parser;
  parser.setApplicationDescription("Speed, idle-load and soak figures of the reader core on a pseudo-terminal.");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption soak("soak", "Also run frames through the cycle for MINUTES (10 when not given).",
                                "MINUTES");
  parser.addOption(soak);
  const QCommandLineOption heldOnly("held-only", "Measure the held-card table alone (about 15 s).");
  parser.addOption(heldOnly);
  std::vector<QCommandLineOption> numberOptions, pathOptions;
  for (const Number& n : numbers)
    numberOptions.emplace_back(n.name, n.help, n.valueName, QString::number(*n.value));
  for (size_t i = 0; i < std::size(paths); ++i)
    pathOptions.emplace_back(pathHelp[i].first, pathHelp[i].second, "PATH", QString::fromStdString(*paths[i]));
  for (const auto* group : {&numberOptions, &pathOptions})
    for (const QCommandLineOption& option : *group) parser.addOption(option);

  if (!parser.parse(WithSoakMinutes(arguments))) {
    error = parser.errorText().toStdString();
    return -1;
  }
  if (parser.isSet(help)) {
    std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
    options.help = true;
    return 0;
  }
  if (!parser.positionalArguments().isEmpty()) {
    error = "unexpected argument: " + parser.positionalArguments().first().toStdString();
    return -1;
  }

  for (size_t i = 0; i < std::size(numbers); ++i) {
    const QString value = parser.value(numberOptions[i]);
    if (!IsNumber(value) || value.toDouble() < 1) return Invalid(numbers[i].name, value, error);
    *numbers[i].value = value.toDouble();
  }
  if (parser.isSet(soak)) {
    if (!IsNumber(parser.value(soak))) return Invalid(soak.names().first(), parser.value(soak), error);
    options.soakMinutes = parser.value(soak).toDouble();
  }
  options.heldOnly = parser.isSet(heldOnly);
  for (size_t i = 0; i < std::size(paths); ++i) *paths[i] = parser.value(pathOptions[i]).toStdString();
  options.frames = static_cast<int>(frames);
  options.pyserialFrames = static_cast<int>(pyserialFrames);
  options.readFrames = static_cast<int>(readFrames);
  options.endeRuns = static_cast<int>(endeRuns);
  return 0;
}

}  // namespace bench
