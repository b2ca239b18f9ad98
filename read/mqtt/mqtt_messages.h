#pragma once

#include <cstdint>
#include <string>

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

// A card's message as it goes to the broker at nowMs (ms since the epoch):
// "fresh" added after its keys, true when it was read ("time") at most
// freshMs before, false for one later than that, or whose time cannot be
// read. -1 when message is no JSON object.
int MarkFreshness(const std::string& message, int64_t nowMs, int64_t freshMs, std::string& marked);

// The card now on the reader, for the presence topic: the --json line's
// object with "reader" added. -1 when jsonLine is no JSON object.
int PresenceMessage(const std::string& jsonLine, const std::string& reader, std::string& message);

// "2026-12-21T10:15:30.123+01:00" as ms since the epoch; -1 when text is no
// such time stamp.
int ParseTimeStamp(const std::string& text, int64_t& epochMs);

// Home Assistant's tag scanner, found by its discovery: the card topic, the
// data of a fresh card as the tag's id (a late one renders empty, which Home
// Assistant ignores), and the reader as a device.
std::string TagScannerConfig(const MqttSettings& settings, const std::string& cardTopic);

// Home Assistant's connectivity sensor for the reader: on while the status
// topic says "online", off for "gone" and "offline", on the same device.
std::string ConnectivityConfig(const MqttSettings& settings, const std::string& statusTopic);

}  // namespace shell
