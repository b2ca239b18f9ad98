// norq-read: the reader on the command line. The same link with its locks,
// the same poll cycle on the same 200 ms tick and the same device watch as
// the window, with a line on standard output for each card instead of a
// window, and no Qt.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/standard_descriptors.h"
#include "read/card_lines.h"
#include "read/cycle_pump.h"
#include "read/mqtt/mqtt_messages.h"
#include "read/mqtt/mqtt_publisher.h"
#include "read/mqtt/mqtt_setup.h"
#include "read/ppoll_message_pump.h"
#include "read/read_options.h"
#include "read/read_output.h"
#include "read/read_quality_watch.h"
#include "read/tick_loop.h"
#include "settings/device_table.h"
#include "settings/open_failure.h"
#include "settings/port_setting.h"
#include "transponder/card_presence.h"
#include "transponder/device_watch.h"
#include "transponder/link_line.h"
#include "transponder/monotonic_clock.h"
#include "transponder/poll_cycle.h"
#include "transponder/printable_text.h"
#include "transponder/serial_link.h"

namespace {

constexpr const char* kProgram = "norq-read";
constexpr int kFailed = 1;
// How long an ending program waits for the broker to take the cards it has
// not acknowledged yet; what it does not take waits in the spool.
constexpr int kMqttDrainMs = 2000;

// Names in the text (a device, a path) are shown with their control
// characters escaped: a line on standard error is one line.
void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, transponder::PrintableText(text).c_str());
}

// The device to read and how messages name it.
struct Reader {
  std::string path;
  std::string port;      // "COM2"; empty when --device named the device
  std::string label;     // "COM2 (/dev/ttyUSB0)", or the path alone
  std::string settings;  // where norq.ini was looked for, when it chose the device
};

// From --device, or from norq.ini as norq-demo reads it. 0, or -1 when
// norq.ini names no port that can be opened.
int FindReader(const shell::ReadOptions& options, Reader& reader) {
  if (!options.device.empty()) {
    reader.path = reader.label = options.device;
    return 0;
  }
  const shell::PortSetting setting = shell::ReadPortSetting({}, kProgram);
  if (!shell::DeviceTable::IsPortNumber(setting.port)) {
    // The window runs on without a port; a script would wait for ever.
    Say(shell::PortOutOfRangeNote(setting) +
        ", so there is nothing to read; set Port to 1 to 4, or give --device PATH");
    return -1;
  }
  reader.port = shell::PortName(setting.port);
  reader.path = setting.devices.PathFor(setting.port);
  reader.label = shell::PortLabel(setting.port, reader.path);
  reader.settings = shell::SettingsFileNote(setting);
  return 0;
}

// norq-read's 200 ms tick: between ticks the line is listened to, so that
// the frames of a reader that repeats them are cut while their timing is
// known; on a tick the device watch, then one cycle, then what the line has
// brought so far to whoever counts it.
class ReadTicks : public shell::TickLoop {
 public:
  using Counted = std::function<void(const transponder::LineCounts& totals)>;

  ReadTicks(transponder::PollCycle& cycle, shell::CyclePump& pump, std::function<void()> watchDevice, Counted counted)
      : cycle_(cycle), pump_(pump), watchDevice_(std::move(watchDevice)), counted_(std::move(counted)) {}

  uint32_t TickCount() override { return transponder::TickCount(); }
  void WaitFor(uint32_t maxMs) override { cycle_.Listen(maxMs); }
  bool Stopped() override { return pump_.Stopped(); }
  void OnTick() override {
    watchDevice_();
    cycle_.Run();
    counted_(cycle_.Counts());
  }

 private:
  transponder::PollCycle& cycle_;
  shell::CyclePump& pump_;
  std::function<void()> watchDevice_;
  Counted counted_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: the device must never take their numbers.
  const bool outputOpen = shell::KeepStandardDescriptors();
  // Caught from the first moment, before anything is held: a signal that
  // comes before the first wait ends that wait, with the device given back.
  shell::PpollMessagePump pump(STDOUT_FILENO);
  if (pump.Install() != 0) {
    Say("cannot catch SIGTERM, SIGINT and SIGHUP");
    return kFailed;
  }
  shell::ReadOptions options;
  const int optionsStatus = shell::HandleReadCommandLine(argc, argv, options, stdout, stderr);
  if (optionsStatus != shell::kRunReader) return optionsStatus;
  if (!outputOpen) {
    Say("standard output is not open: nowhere to write the reads");
    return kFailed;
  }

  Reader reader;
  if (FindReader(options, reader) != 0) return kFailed;
  transponder::SerialLink link;
  if (link.Open(reader.path) != 0) {
    shell::OpenFailure failure{kProgram, reader.label, link.LastError(),
                               "a device path for --device, or for [Ports] in norq.ini"};
    failure.settings = reader.settings;
    failure.deviceGroup = shell::GroupOfFile(reader.path);
    shell::ReportOpenFailure(failure, link.LockDirectory());
    return kFailed;
  }
  // The broker's settings are read before the device is touched by a
  // cycle: a password or spool that cannot be had ends the program at once.
  shell::CardSpool spool;
  shell::MqttPublisher publisher(spool, Say, shell::LocalTimeStamp);
  if (options.mqtt) {
    shell::MqttSettings settings;
    std::string spoolDir, error;
    std::vector<std::string> warnings;
    const int prepared = shell::PrepareMqtt(options, reader.path, shell::MqttEnvironment::FromProcess(), settings,
                                            spoolDir, error, warnings);
    for (const std::string& warning : warnings) Say(warning);
    const int opened =
        prepared != 0 ? -1 : spool.Open(spoolDir, shell::CardSpool::kDefaultLimit, shell::IsCardMessage, error);
    for (const std::string& line : spool.SetAsideLines()) Say(line);
    if (opened != 0 || publisher.Start(settings, error) != 0) {
      Say(error);
      return kFailed;
    }
  }

  transponder::DeviceWatch watch(link, transponder::TickCount);
  watch.Watch(reader.path);
  const auto tellOfDevice = [&reader](const std::string& words) { Say(reader.label + words); };
  watch.TellNotices(tellOfDevice);

  shell::ReadOutput output({options.json, options.everyCycle, reader.port, reader.path, options.leaveLines}, pump,
                           options.mqtt ? &publisher : nullptr, options.count);
  shell::CyclePump cyclePump(pump, [&] { return output.Enough() || publisher.Failed(); });
  transponder::CardPresence presence(output);
  transponder::LinkLine line(link, cyclePump);
  transponder::PollCycle cycle(line, cyclePump, output, &presence);
  // The health from the line's counts: a line on standard error for a
  // reader that reads badly, and with --mqtt BASE/health, on its own timer.
  shell::ReadQualityWatch quality;
  const auto counted = [&](const transponder::LineCounts& totals) {
    if (options.mqtt) publisher.SetLineCounts(totals);
    if (const std::string words = quality.Look(transponder::TickCount(), totals); !words.empty())
      Say(reader.label + ": " + words);
  };
  ReadTicks ticks(
      cycle, cyclePump,
      [&] {
        const auto event = watch.CheckAndTell(tellOfDevice);
        if (event == transponder::DeviceWatch::Event::Gone) publisher.SetReaderPresent(false);
        if (event == transponder::DeviceWatch::Event::Back) publisher.SetReaderPresent(true);
      },
      counted);
  shell::RunOnTicks(ticks);
  // The line first: another program may take the reader at once, whatever
  // the broker does meanwhile.
  link.Close();
  const size_t cardsLost = publisher.Stop(kMqttDrainMs);
  if (publisher.Failed()) {
    Say(publisher.Failure());
    return kFailed;
  }
  if (!pump.Failure().empty()) {
    Say(pump.Failure());
    return kFailed;
  }
  return cardsLost > 0 ? kFailed : 0;
}
