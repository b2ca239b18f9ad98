/*
 * Builds the JSON texts that are published, and reads back the ones that were stored. A --json
 * line becomes a card message with a reader and a number; that form waits in the spool, and only
 * the copy handed to the broker gets its "fresh" mark, since freshness depends on the moment of
 * sending. The Home Assistant configurations refer by key to what the card and health messages
 * contain, so a key renamed in one must be renamed in the other. The functions share no state, and
 * parse failures come back as -1 or false, not as exceptions.
 */
#include "read/mqtt/mqtt_messages.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

#include "read/json_text.h"
#include "read/mqtt/reader_name.h"

namespace shell {

namespace {

// The line's object, its keys in their order, or a discarded value.
nlohmann::ordered_json ParseObject(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value. Valid JSON that is no
  // object, such as an array, is turned into the same value, so callers need only one test.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  return value.is_object() ? value : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

// The reader as Home Assistant's device: what the device says of itself
// where it says it (a USB adapter's maker, product and serial number), else
// this program.
nlohmann::ordered_json Device(const MqttSettings& settings) {
  // Each configuration carries the same identifiers, by which Home Assistant puts the entities
  // under one device.
  nlohmann::ordered_json device = {
      {"identifiers", {"norq-read_" + settings.name}},
      {"name", "norq-read " + settings.name},
      {"manufacturer", settings.manufacturer.empty() ? "norq-demo" : settings.manufacturer},
      {"model", settings.model.empty() ? "norq-read" : settings.model},
  };
  if (!settings.serialNumber.empty()) device["serial_number"] = settings.serialNumber;
  device["sw_version"] = settings.version;
  return device;
}

// Milliseconds as seconds for a template: "7", "3.5", "0.25".
std::string SecondsText(int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
  text += fraction;
  // Cuts the trailing zeros: 3500 gives "3.500", then "3.5". The fraction is not zero here, so the
  // cut cannot reach the whole seconds.
  return text.substr(0, text.find_last_not_of('0') + 1);
}

}  // namespace

// The number must be the one the spool gives the card next, so the publisher takes NextSeq and
// calls Add under one lock. On -1 message is left as it was.
int CardMessage(const std::string& jsonLine, const std::string& reader, uint64_t seq, std::string& message) {
  // Ordered, so the keys keep the order of the line and the two new ones follow.
  nlohmann::ordered_json card = ParseObject(jsonLine);
  if (card.is_discarded()) return -1;
  card["reader"] = reader;
  card["seq"] = seq;
  message = JsonText(card);
  return 0;
}

// The list is the five keys of the line and the two that CardMessage adds, without "fresh", which
// the stored form does not have. A key added to the line must be added here too, or new cards fail
// this check.
bool IsCardMessage(uint64_t seq, const std::string& message) {
  const nlohmann::ordered_json card = nlohmann::ordered_json::parse(message, nullptr, false);
  if (card.is_discarded() || !card.is_object()) return false;
  const char* const keys[] = {"time", "data", "status", "port", "device", "reader", "seq"};
  // The equal count also keeps the index in the loop below within keys.
  if (card.size() != std::size(keys)) return false;
  size_t at = 0;
  for (const auto& item : card.items())
    if (item.key() != keys[at++]) return false;
  const auto textOrNull = [](const nlohmann::ordered_json& value) { return value.is_string() || value.is_null(); };
  // Each type is tested before its value is fetched, because get throws on a wrong type. A
  // negative seq or one with a fraction is not an unsigned number and fails.
  return card["time"].is_string() && textOrNull(card["data"]) && card["status"].is_string() &&
         textOrNull(card["port"]) && card["device"].is_string() && card["reader"].is_string() &&
         IsReaderName(card["reader"].get<std::string>()) && card["seq"].is_number_unsigned() &&
         card["seq"].get<uint64_t>() == seq;
}

int ParseTimeStamp(const std::string& text, int64_t& epochMs) {
  std::tm at{};
  int milliseconds = 0, offsetHours = 0, offsetMinutes = 0, length = 0;
  char sign = 0;
  // Ten fields must convert; %n is not counted but gives the length read, so text left over after
  // the offset is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &at.tm_year, &at.tm_mon, &at.tm_mday,
                  &at.tm_hour, &at.tm_min, &at.tm_sec, &milliseconds, &sign, &offsetHours, &offsetMinutes,
                  &length) != 10 ||
      static_cast<size_t>(length) != text.size() || (sign != '+' && sign != '-'))
    return -1;
  at.tm_year -= 1900;
  at.tm_mon -= 1;
  // The fields are taken as if they were UTC and the offset is subtracted afterwards:
  // 10:15:30+01:00 is first 10:15:30 UTC, then less 3600 s, 09:15:30. The machine's own time zone
  // plays no part.
  const time_t utc = timegm(&at);
  if (utc == static_cast<time_t>(-1)) return -1;
  const int64_t offsetSeconds = (sign == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  epochMs = (static_cast<int64_t>(utc) - offsetSeconds) * 1000 + milliseconds;
  return 0;
}

int CardTimeMs(const std::string& message, int64_t& epochMs) {
  const nlohmann::ordered_json card = ParseObject(message);
  if (card.is_discarded()) return -1;
  const auto time = card.find("time");
  return time != card.end() && time->is_string() ? ParseTimeStamp(time->get<std::string>(), epochMs) : -1;
}

// A card without a readable time is marked not fresh, even when readAgoMs is given. With freshMs
// 5000, an age of 5000 is fresh and 5001 is not; the publisher passes freshMs + 1 for a card of
// this run whose read moment it has forgotten.
int MarkFreshness(const std::string& message, const HandOver& handOver, int64_t freshMs, std::string& marked) {
  nlohmann::ordered_json card = ParseObject(message);
  if (card.is_discarded()) return -1;
  int64_t readMs = 0;
  const auto time = card.find("time");
  const bool known = time != card.end() && time->is_string() && ParseTimeStamp(time->get<std::string>(), readMs) == 0;
  const int64_t agoMs = handOver.readAgoMs ? *handOver.readAgoMs : handOver.realtimeMs - readMs;
  // Read after the hand-over by either clock: no age can be known.
  card["fresh"] =
      known && readMs - handOver.realtimeMs <= kAheadToleranceMs && agoMs >= -kAheadToleranceMs && agoMs <= freshMs;
  marked = JsonText(card);
  return 0;
}

// There is no seq, since presence is a state and not a card to be acknowledged. On -1 the
// publisher clears its text, which empties the retained topic.
int PresenceMessage(const std::string& jsonLine, const std::string& reader, std::string& message) {
  nlohmann::ordered_json card = ParseObject(jsonLine);
  if (card.is_discarded()) return -1;
  card["reader"] = reader;
  message = JsonText(card);
  return 0;
}

std::string TagScannerConfig(const MqttSettings& settings, const std::string& cardTopic) {
  // Home Assistant's now() is its clock as the message comes; as_timestamp
  // with a default takes a time it cannot read as the epoch, which is late.
  const std::string age = "as_timestamp(now()) - as_timestamp(value_json.time, 0)";
  // as_timestamp counts in seconds, hence the conversion. With freshMs 5000 the condition reads
  // "-1 <= age <= 6", with the expression above in the place of age.
  const std::string onTime = "-" + SecondsText(kHomeAssistantSkewMs) + " <= " + age +
                             " <= " + SecondsText(settings.freshMs + kHomeAssistantSkewMs);
  const nlohmann::ordered_json config = {
      {"topic", cardTopic},
      {"value_template", "{{ value_json.data if value_json.fresh and " + onTime + " else '' }}"},
      {"device", Device(settings)},
  };
  return JsonText(config);
}

// The division is done in whole numbers before the step to double, so nothing is rounded up: 9999
// good and 1 damaged give 999 tenths, 99.9.
std::optional<double> ReadQuality(uint64_t good, uint64_t damaged) {
  const uint64_t frames = good + damaged;
  if (frames == 0) return std::nullopt;
  // In tenths, cut: a single damaged frame among thousands keeps it below 100.
  return static_cast<double>(good * 1000 / frames) / 10;
}

std::string HealthMessage(const HealthFigures& figures) {
  const auto textOrNull = [](const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
  };
  // Without frames the quality is null and not 0, which would say that every frame was damaged.
  // The key stays in the message either way.
  const std::optional<double> quality = ReadQuality(figures.framesGood, figures.framesDamaged);
  const nlohmann::ordered_json health = {
      {"time", textOrNull(figures.time)},
      {"reader", figures.reader},
      {"uptime_s", figures.uptimeS},
      {"version", figures.version},
      {"period_s", figures.periodS},
      {"frames_good", figures.framesGood},
      {"frames_damaged", figures.framesDamaged},
      {"bursts_unframed", figures.burstsUnframed},
      {"read_quality", quality ? nlohmann::ordered_json(*quality) : nlohmann::ordered_json(nullptr)},
      {"stays", figures.stays},
      {"spool_waiting", figures.spoolWaiting},
      {"oldest_waiting_s",
       figures.oldestWaitingS ? nlohmann::ordered_json(*figures.oldestWaitingS) : nlohmann::ordered_json(nullptr)},
      {"reconnects", figures.reconnects},
      {"last_error", textOrNull(figures.lastError)},
  };
  return JsonText(health);
}

// The order and number of the sensors must be the same at each call: the publisher builds its
// topics from one call and pairs them by index with the configurations of a later one.
std::vector<HealthSensor> HealthSensorConfigs(const MqttSettings& settings, const std::string& healthTopic,
                                              const std::string& statusTopic) {
  // A sensor of one key of the health message, with what it is measured in.
  const auto sensor = [&](const std::string& id, const std::string& name, const std::string& key,
                          const nlohmann::ordered_json& measured) {
    nlohmann::ordered_json config = {
        {"name", name},
        {"unique_id", "norq-read_" + settings.name + "_" + id},
        {"state_topic", healthTopic},
        // A null (read_quality without frames) renders "None": unknown.
        {"value_template", "{{ value_json." + key + " }}"},
    };
    // Adds the unit and class keys that differ from sensor to sensor.
    config.update(measured);
    config["entity_category"] = "diagnostic";
    // The retained health outlives a program that has ended or died; its
    // will says "offline". "gone" (the device away) leaves them be.
    config["availability_topic"] = statusTopic;
    config["availability_template"] = "{{ 'offline' if value == 'offline' else 'online' }}";
    config["device"] = Device(settings);
    return HealthSensor{id, JsonText(config)};
  };
  // The id goes into the topic and unique_id, while the key must match HealthMessage:
  // "cards_waiting" reads "spool_waiting", and "uptime" reads "uptime_s".
  return {
      sensor("read_quality", "read quality", "read_quality",
             {{"unit_of_measurement", "%"}, {"state_class", "measurement"}}),
      sensor("cards_waiting", "cards waiting", "spool_waiting", {{"state_class", "measurement"}}),
      sensor("uptime", "uptime", "uptime_s", {{"device_class", "duration"}, {"unit_of_measurement", "s"}}),
  };
}

// It has no availability topic, unlike the health sensors: "offline" is itself a state to show
// here, as OFF, and not a reason to be unavailable.
std::string ConnectivityConfig(const MqttSettings& settings, const std::string& statusTopic) {
  const nlohmann::ordered_json config = {
      {"name", "connected"},
      {"unique_id", "norq-read_" + settings.name + "_status"},
      {"device_class", "connectivity"},
      {"state_topic", statusTopic},
      {"value_template", "{{ 'ON' if value == 'online' else 'OFF' }}"},
      {"device", Device(settings)},
  };
  return JsonText(config);
}

}  // namespace shell
