#include "read/mqtt/mqtt_messages.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "read/json_text.h"
#include "read/mqtt/reader_name.h"

namespace shell {

int CardMessage(const std::string& jsonLine, const std::string& reader, uint64_t seq, std::string& message) {
  // Ordered, so the keys keep the order of the line and the two new ones follow.
  nlohmann::ordered_json card = nlohmann::ordered_json::parse(jsonLine, nullptr, false);
  if (card.is_discarded() || !card.is_object()) return -1;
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

std::string TagScannerConfig(const std::string& cardTopic, const std::string& reader, const std::string& version) {
  nlohmann::ordered_json config = {
      {"topic", cardTopic},
      {"value_template", "{{ value_json.data }}"},
      {"device",
       {{"identifiers", {"norq-read_" + reader}},
        {"name", "norq-read " + reader},
        {"model", "norq-read"},
        {"sw_version", version}}},
  };
  return JsonText(config);
}

}  // namespace shell
