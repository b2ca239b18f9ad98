/*
 * Follows one serial device through loss and return, one step for each call of Check. While the
 * link is open, a call looks for a lost device or restores exclusive mode; while it is closed, a
 * call tries to reopen the path once the interval has passed. CheckAndTell turns the resulting
 * event into words. Nothing happens until Watch has been given a path.
 */
#include "transponder/device_watch.h"

#include <utility>

namespace transponder {

DeviceWatch::DeviceWatch(SerialLink& link, std::function<uint32_t()> tickCount)
    : link_(link), tickCount_(std::move(tickCount)) {}

void DeviceWatch::Watch(const std::string& path) { path_ = path; }

DeviceWatch::Event DeviceWatch::Check() {
  if (!Watching()) return Event::None;
  if (link_.IsOpen()) {
    if (!link_.HasGone()) {
      // A root program that opened the line beside us clears exclusive mode as it closes.
      return link_.RestoreExclusive() == 1 ? Event::ExclusiveRestored : Event::None;
    }
    // Its locks go too: the name may lead to another device when it is back.
    link_.Close();
    // The first try to reopen comes a full interval after the loss.
    lastLookMs_ = tickCount_();
    refusal_.clear();
    return Event::Gone;
  }
  const uint32_t now = tickCount_();
  // Unsigned subtraction survives the wrap: from 4294967000 to 704 is 1000 ms, so the look is due.
  if (static_cast<uint32_t>(now - lastLookMs_) < kReopenIntervalMs) return Event::None;
  lastLookMs_ = now;
  if (link_.OpenAgain(path_) == 0) {
    refusal_.clear();
    return Event::Back;
  }
  // Other failures to open stay silent, and so does a refusal whose words match the last one told.
  if (!link_.NotTheReadersLine() || link_.LastError() == refusal_) return Event::None;
  refusal_ = link_.LastError();
  return Event::NotTheReader;
}

DeviceWatch::Event DeviceWatch::CheckAndTell(const Tell& tell) {
  const Event event = Check();
  if (event == Event::None) return event;
  if (event == Event::NotTheReader) {
    tell(" is there again, but " + link_.LastError() + "; left alone, still waiting for the reader's line");
    return event;
  }
  tell(Describe(event));
  if (event == Event::Back) TellNotices(tell);
  return event;
}

void DeviceWatch::TellNotices(const Tell& tell) const {
  for (const std::string& notice : link_.Notices()) tell(": " + notice);
}

const char* DeviceWatch::Describe(Event event) {
  switch (event) {
    case Event::ExclusiveRestored:
      return ": exclusive mode (TIOCEXCL) was cleared by another program; set again";
    case Event::Gone:
      return " has gone; waiting for it to come back";
    case Event::Back:
      return " is back";
    case Event::None:
    case Event::NotTheReader:
      break;
  }
  return "";
}

}  // namespace transponder
