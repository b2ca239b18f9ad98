#pragma once

#include <string>

#include "read/mqtt/mqtt_url.h"

namespace shell {

// What the publisher is set up with: the broker, the reader and Home
// Assistant's discovery, as norq-read's command line and environment gave them.
struct MqttSettings {
  MqttUrl url;
  std::string caFile;    // mqtts:// only; empty: the system's CA store
  std::string password;  // empty: none
  std::string name;      // the reader's name
  std::string base;      // BASE, the topics' first levels
  bool discovery = false;
  std::string discoveryPrefix;  // with discovery: "homeassistant"
  std::string version;          // norq-read's, for the discovery's device
};

}  // namespace shell
