#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read/mqtt/mqtt_settings.h"

// The texts norq-read publishes, built with a JSON library.
namespace shell {

// A card's message: the --json line's object with "reader" and "seq" added
// after its keys, laid out as the line is. -1 when jsonLine is no JSON object (its text is then not
// sent).
int CardMessage(const std::string& jsonLine, const std::string& reader, uint64_t seq, std::string& message);

// Whether message is what CardMessage makes for the card of number seq: its
// keys in order, each of its kind, the reader a reader's name.
bool IsCardMessage(uint64_t seq, const std::string& message);

// A card's "time" may lie this far ahead of the clock that judges it and
// still count as read: a card dated further ahead was read while the clock
// was ahead (it has been set back since, or the spool comes from a machine
// whose clock was ahead), and how long ago cannot be known.
constexpr int64_t kAheadToleranceMs = 1000;

// The moment a card is handed to the broker, on the clocks that judge it.
struct HandOver {
  int64_t realtimeMs = 0;  // CLOCK_REALTIME, ms since the epoch
  // For a card read in this run: how long before, on a clock that no
  // setting of the time moves. None for a card of an earlier run, which has
  // only its "time".
  std::optional<int64_t> readAgoMs;
};

// A card's message as it goes to the broker: "fresh" added after its keys,
// true when it was read at most freshMs before: by readAgoMs where there is
// one, else by its "time" on the real-time clock. False too for a card whose
// time, or read moment, lies more than kAheadToleranceMs ahead of its clock,
// or whose time cannot be read. -1 when message is no JSON object.
int MarkFreshness(const std::string& message, const HandOver& handOver, int64_t freshMs, std::string& marked);

// The card now on the reader, for the presence topic: the --json line's
// object with "reader" added. -1 when jsonLine is no JSON object.
int PresenceMessage(const std::string& jsonLine, const std::string& reader, std::string& message);

// "2026-12-21T10:15:30.123+01:00" as ms since the epoch; -1 when text is no
// such time stamp.
int ParseTimeStamp(const std::string& text, int64_t& epochMs);
// A card's message's "time" as ms since the epoch; -1 when it has none that
// can be read.
int CardTimeMs(const std::string& message, int64_t& epochMs);

// How far Home Assistant's clock may be from the reader's, either way, for
// the tag scanner's own check of a card's age.
constexpr int64_t kHomeAssistantSkewMs = 1000;

// Home Assistant's tag scanner, found by its discovery: the card topic, the
// data of a card as the tag's id, and the reader as a device. A card renders
// empty, which Home Assistant ignores, unless it is fresh and, by Home
// Assistant's own clock when the message comes, its time lies no more than
// settings.freshMs + kHomeAssistantSkewMs before and no more than
// kHomeAssistantSkewMs ahead: a card handed over in time but held up on the
// way (a link that swallows packets for a while) is late too.
std::string TagScannerConfig(const MqttSettings& settings, const std::string& cardTopic);

// Home Assistant's connectivity sensor for the reader: on while the status
// topic says "online", off for "gone" and "offline", on the same device.
std::string ConnectivityConfig(const MqttSettings& settings, const std::string& statusTopic);

// What BASE/health says of the reader.
struct HealthFigures {
  std::string time;  // as the card lines give it; empty for none (null)
  std::string reader;
  std::string version;
  int64_t uptimeS = 0;
  // The time the frame counts cover: the last whole period, or the time
  // since the start before the first period has ended.
  int64_t periodS = 0;
  uint64_t framesGood = 0;
  uint64_t framesDamaged = 0;
  uint64_t burstsUnframed = 0;
  uint64_t stays = 0;         // since the start
  uint64_t spoolWaiting = 0;  // cards the broker has not acknowledged
  // How long the oldest of them has waited, by its time: 0 when none
  // waits, none (null) when its time cannot be told.
  std::optional<int64_t> oldestWaitingS = 0;
  uint64_t reconnects = 0;  // since the start
  std::string lastError;    // why the last connection or attempt failed; empty for none (null)
};

// Good frames as a percent of good and damaged ones, cut to a tenth, so that
// 100 means that none was damaged; none without frames.
std::optional<double> ReadQuality(uint64_t good, uint64_t damaged);

// BASE/health: one object, the figures in a fixed order, read_quality from
// the frame counts.
std::string HealthMessage(const HealthFigures& figures);

// A Home Assistant sensor on BASE/health, by the last level of its object id.
struct HealthSensor {
  std::string id;  // "read_quality": PREFIX/sensor/NAME/read_quality/config
  std::string config;
};

// Home Assistant's diagnostic sensors of the reader's health: read quality
// (%), cards waiting, uptime; on the reader's device, available while the
// status topic says anything but "offline" (so also while the device is
// away, when their figures still hold).
std::vector<HealthSensor> HealthSensorConfigs(const MqttSettings& settings, const std::string& healthTopic,
                                              const std::string& statusTopic);

}  // namespace shell
