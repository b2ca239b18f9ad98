#pragma once

#include <cstdint>
#include <string>

#include "read/mqtt/mqtt_url.h"

namespace shell {

// What the publisher is set up with: the broker, the reader and Home
// Assistant's discovery, as norq-read's command line and environment gave them.
struct MqttSettings {
  MqttUrl url;
  std::string caFile;    // mqtts:// only; empty: the system's CA store
  std::string certFile;  // mqtts:// only: the client certificate; empty: none
  std::string keyFile;   // its key, --mqtt-key or the unit's credential
  std::string password;  // empty: none
  std::string name;      // the reader's name
  std::string base;      // BASE, the topics' first levels
  // A card that goes to the broker later than this after it was read is
  // marked as no fresh scan.
  int64_t freshMs = 5000;
  // A link that stops answering is noticed within about this.
  int keepAliveSeconds = 20;
  // Cards in flight with no acknowledgement for this long are said once.
  int64_t ackStallMs = 60000;
  // BASE/health on every connection and this often; 0: none.
  int64_t healthMs = 60000;
  bool discovery = false;
  std::string discoveryPrefix;  // with discovery: "homeassistant"
  std::string version;          // norq-read's, for the discovery's device
  // The device as it says of itself, for the discovery's device: a USB
  // adapter's; empty where it says nothing.
  std::string manufacturer;
  std::string model;
  std::string serialNumber;
};

}  // namespace shell
