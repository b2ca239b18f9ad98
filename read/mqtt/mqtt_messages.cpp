#include "read/mqtt/mqtt_messages.h"

#include <nlohmann/json.hpp>

#include "read/json_text.h"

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
