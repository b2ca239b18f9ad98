#include "bench_options.h"

#include <QCommandLineParser>
#include <cmath>
#include <cstdio>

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
  QCommandLineParser parser;
  parser.setApplicationDescription("Speed, idle-load and soak figures of the reader core on a pseudo-terminal.");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption soak("soak", "Also run frames through the cycle for MINUTES (10 when not given).",
                                "MINUTES");
  const QCommandLineOption frames("frames", "Frames timed through the poll cycle.", "N",
                                  QString::number(options.frames));
  const QCommandLineOption pyserialFrames("pyserial-frames", "Frames timed through pyserial.", "N",
                                          QString::number(options.pyserialFrames));
  const QCommandLineOption idleSeconds("idle-seconds", "Seconds of each idle-CPU measurement.", "S",
                                       QString::number(options.idleSeconds));
  const QCommandLineOption python("python", "The Python that runs the pyserial comparison.", "PATH",
                                  QString::fromStdString(options.python));
  const QCommandLineOption script("pyserial-script", "The pyserial comparison script.", "PATH",
                                  QString::fromStdString(options.pyserialScript));
  const QCommandLineOption simulator("simulator", "The simulated reader that plays the synchronisation patterns.",
                                     "PATH", QString::fromStdString(options.simulator));
  const QCommandLineOption demo("demo", "The program whose window the responsiveness table measures.", "PATH",
                                QString::fromStdString(options.demo));
  const QCommandLineOption uiScript("ui-script", "The script that measures it under Xvfb.", "PATH",
                                    QString::fromStdString(options.uiScript));
  const QCommandLineOption uiSeconds("ui-seconds", "Seconds of pings, and of keys, in each reader mode.", "S",
                                     QString::number(options.uiSeconds));
  const QCommandLineOption endeRuns("ende-runs", "Clicks on \"Ende\" in each reader mode.", "N",
                                    QString::number(options.endeRuns));
  parser.addOptions(
      {soak, frames, pyserialFrames, idleSeconds, python, script, simulator, demo, uiScript, uiSeconds, endeRuns});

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

  // Counts and durations: at least 1, as a run of none measures nothing.
  for (const QCommandLineOption* option : {&frames, &pyserialFrames, &idleSeconds, &uiSeconds, &endeRuns}) {
    const QString value = parser.value(*option);
    if (!IsNumber(value) || value.toDouble() < 1) return Invalid(option->names().first(), value, error);
  }
  if (parser.isSet(soak) && !IsNumber(parser.value(soak)))
    return Invalid(soak.names().first(), parser.value(soak), error);

  options.frames = parser.value(frames).toDouble();
  options.pyserialFrames = parser.value(pyserialFrames).toDouble();
  options.idleSeconds = parser.value(idleSeconds).toDouble();
  if (parser.isSet(soak)) options.soakMinutes = parser.value(soak).toDouble();
  options.python = parser.value(python).toStdString();
  options.pyserialScript = parser.value(script).toStdString();
  options.simulator = parser.value(simulator).toStdString();
  options.demo = parser.value(demo).toStdString();
  options.uiScript = parser.value(uiScript).toStdString();
  options.uiSeconds = parser.value(uiSeconds).toDouble();
  options.endeRuns = parser.value(endeRuns).toDouble();
  return 0;
}

}  // namespace bench
