#include "linekit/scripted_line.h"

#include <algorithm>
#include <utility>

#include "transponder/serial_link.h"

namespace linekit {

namespace {
constexpr int64_t kNsPerMs = 1000000;
int64_t Ns(uint64_t ms) { return static_cast<int64_t>(ms) * kNsPerMs; }
}  // namespace

ScriptedLine::ScriptedLine(uint64_t startMs, std::vector<Arrival> arrivals, std::deque<HoldUp> holdUps)
    : now_(startMs), arrivals_(std::move(arrivals)), holdUps_(std::move(holdUps)) {}

ScriptedLine::HoldUp ScriptedLine::NextHoldUp() {
  const uint64_t read = reads_++;
  while (!holdUps_.empty() && holdUps_.front().read < read) holdUps_.pop_front();
  if (!holdUps_.empty() && holdUps_.front().read == read) {
    const HoldUp holdUp = holdUps_.front();
    holdUps_.pop_front();
    return holdUp;
  }
  return {read, HoldUp::When::AfterLooking, 0};
}

int ScriptedLine::Read(uint8_t* buffer, int maxBytes, uint32_t maxMs, transponder::ReadTimes& times) {
  times = transponder::ReadTimes{};
  const HoldUp holdUp = NextHoldUp();
  if (holdUp.when == HoldUp::When::Fails) {
    failureWaitMs_ = holdUp.ms;
    times.nextAfterNs = unreadAfterNs_;
    return -1;
  }
  failureWaitMs_ = 0;
  const uint64_t deadline = now_ + maxMs;
  const int gapMs = transponder::SerialLink::kInterByteGapMs;
  uint64_t lastTake = 0;
  int count = 0;
  bool heldBeforeTaking = holdUp.when == HoldUp::When::BeforeTaking && holdUp.ms > 0;
  while (count < maxBytes) {
    const uint64_t next = next_ < arrivals_.size() ? arrivals_[next_].atMs : UINT64_MAX;
    const uint64_t until = count == 0 ? deadline : std::min<uint64_t>(deadline, lastTake + gapMs);
    if (next > std::max(until, now_)) {
      // Found empty when the time ran out.
      now_ = std::max(until, now_);
      unreadAfterNs_ = std::max(unreadAfterNs_, Ns(now_));
      break;
    }
    // Woken by the bytes, or they were there already.
    uint64_t take = std::max(next, now_);
    if (heldBeforeTaking) {
      take += holdUp.ms;
      heldBeforeTaking = false;
    }
    if (count == 0) times.firstAfterNs = unreadAfterNs_;
    while (next_ < arrivals_.size() && arrivals_[next_].atMs <= take && count < maxBytes)
      buffer[count++] = arrivals_[next_++].byte;
    times.lastByNs = Ns(take);
    if (next_ >= arrivals_.size() || arrivals_[next_].atMs > take) unreadAfterNs_ = std::max(unreadAfterNs_, Ns(take));
    now_ = take;
    lastTake = take;
  }
  if (holdUp.when == HoldUp::When::AfterLooking) now_ += holdUp.ms;
  times.nextAfterNs = unreadAfterNs_;
  return count;
}

void ScriptedLine::WaitForMessages(uint32_t maxMs) {
  const uint32_t wanted = failureWaitMs_ > 0 ? failureWaitMs_ : maxMs;
  now_ += std::min(wanted, maxMs);
}

transponder::PollCycle::Io ScriptedLine::Io(std::function<void(const std::string&)> setStatus,
                                            std::function<void(const std::string&)> setData) {
  transponder::PollCycle::Io io;
  io.tickCount = [this] { return Tick(); };
  io.processMessages = [] {};
  io.waitForMessages = [this](uint32_t maxMs) { WaitForMessages(maxMs); };
  io.read = [this](uint8_t* buffer, int maxBytes, transponder::ReadTimes& times) {
    return Read(buffer, maxBytes, transponder::SerialLink::kReadTimeoutMs, times);
  };
  io.readFor = [this](uint8_t* buffer, int maxBytes, uint32_t maxMs, transponder::ReadTimes& times) {
    return Read(buffer, maxBytes, maxMs, times);
  };
  io.setStatus = std::move(setStatus);
  io.setDataAndRepaint = std::move(setData);
  return io;
}

}  // namespace linekit
