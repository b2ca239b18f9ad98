#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "transponder/serial_link.h"

namespace transponder {

// What a program does about its device while it runs: it notices the device
// going (a USB adapter pulled out, a hang-up) and lets it go with its locks;
// it looks for it again under its configured name at most once a second, so
// a /dev/serial/by-id name or a re-made link finds it when it is back; and it
// sets exclusive mode back when another program cleared it. The front end
// calls Check between cycles, on the clock it hands in, and says what comes.
class DeviceWatch {
 public:
  static constexpr uint32_t kReopenIntervalMs = 1000;

  enum class Event {
    None,
    ExclusiveRestored,  // another program cleared exclusive mode; set again
    Gone,               // the device went and has been let go
    Back,               // opened again; the link's Notices() may say more
    NotTheReader,       // the name leads to a terminal in use, or a device someone else has open: left alone
  };

  // tickCount: milliseconds, wrapping at 2^32.
  DeviceWatch(SerialLink& link, std::function<uint32_t()> tickCount);

  // The link has just opened path: watch it from now on.
  void Watch(const std::string& path);
  bool Watching() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // One look between cycles: what has changed since the last.
  Event Check();

  // What a front end tells its user of the device, a line at a time: it
  // writes "norq-demo: COM1 (/dev/ttyUSB0)" (its own name first) and then
  // the words handed to tell.
  using Tell = std::function<void(const std::string& words)>;
  // Check, and the words for what it found: the event's, and once the
  // device is back, the link's notices of the open. Nothing for None.
  // NotTheReader is told once for each reason, not at every look.
  Event CheckAndTell(const Tell& tell);
  // The link's notices of its last open, one line each.
  void TellNotices(const Tell& tell) const;

 private:
  static const char* Describe(Event event);

  SerialLink& link_;
  std::function<uint32_t()> tickCount_;
  std::string path_;
  uint32_t lastLookMs_ = 0;
  std::string refusal_;  // why the name's device was last left alone; empty once it is the reader's again
};

}  // namespace transponder
