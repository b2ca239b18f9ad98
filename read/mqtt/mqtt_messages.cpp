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
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  return value.is_object() ? value : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

// The reader as Home Assistant's device: what the device says of itself
// where it says it (a USB adapter's maker, product and serial number), else
// this program.
nlohmann::ordered_json Device(const MqttSettings& settings) {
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
  return text.substr(0, text.find_last_not_of('0') + 1);
}

}  // namespace

int CardMessage(const std::string& jsonLine, const std::string& reader, uint64_t seq, std::string& message) {
  // Ordered, so the keys keep the order of the line and the two new ones follow.
  nlohmann::ordered_json card = ParseObject(jsonLine);
  if (card.is_discarded()) return -1;
  card["reader"] = reader;
  card["seq"] = seq;
  message = JsonText(card);
  return 0;
}

bool IsCardMessage(uint64_t seq, const std::string& message) {
  const nlohmann::ordered_json card = nlohmann::ordered_json::parse(message, nullptr, false);
  if (card.is_discarded() || !card.is_object()) return false;
  const char* const keys[] = {"time", "data", "status", "port", "device", "reader", "seq"};
  if (card.size() != std::size(keys)) return false;
  size_t at = 0;
  for (const auto& item : card.items())
    if (item.key() != keys[at++]) return false;
  const auto textOrNull = [](const nlohmann::ordered_json& value) { return value.is_string() || value.is_null(); };
  return card["time"].is_string() && textOrNull(card["data"]) && card["status"].is_string() &&
         textOrNull(card["port"]) && card["device"].is_string() && card["reader"].is_string() &&
         IsReaderName(card["reader"].get<std::string>()) && card["seq"].is_number_unsigned() &&
         card["seq"].get<uint64_t>() == seq;
}

int ParseTimeStamp(const std::string& text, int64_t& epochMs) {
  std::tm at{};
  int milliseconds = 0, offsetHours = 0, offsetMinutes = 0, length = 0;
  char sign = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &at.tm_year, &at.tm_mon, &at.tm_mday,
                  &at.tm_hour, &at.tm_min, &at.tm_sec, &milliseconds, &sign, &offsetHours, &offsetMinutes,
                  &length) != 10 ||
      static_cast<size_t>(length) != text.size() || (sign != '+' && sign != '-'))
    return -1;
  at.tm_year -= 1900;
  at.tm_mon -= 1;
  const time_t utc = timegm(&at);
  if (utc == static_cast<time_t>(-1)) return -1;
  const int64_t offsetSeconds = (sign == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  epochMs = (static_cast<int64_t>(utc) - offsetSeconds) * 1000 + milliseconds;
  return 0;
}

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
  const std::string onTime = "-" + SecondsText(kHomeAssistantSkewMs) + " <= " + age +
                             " <= " + SecondsText(settings.freshMs + kHomeAssistantSkewMs);
  const nlohmann::ordered_json config = {
      {"topic", cardTopic},
      {"value_template", "{{ value_json.data if value_json.fresh and " + onTime + " else '' }}"},
      {"device", Device(settings)},
  };
  return JsonText(config);
}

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
