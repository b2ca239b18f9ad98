#pragma once

#include <cstdint>
#include <string>

// The texts norq-read publishes, built with a JSON library.
namespace shell {

// A card's message: the --json line's object with "reader" and "seq" added
// after its keys, laid out as the line is. -1 when jsonLine is no JSON object (its text is then not
// sent).
int CardMessage(const std::string& jsonLine, const std::string& reader, uint64_t seq, std::string& message);

// Whether message is what CardMessage makes for the card of number seq: its
// keys in order, each of its kind, the reader a reader's name.
bool IsCardMessage(uint64_t seq, const std::string& message);

// Home Assistant's tag scanner, found by its discovery: the card topic, the
// data of a card as the tag's id, and the reader as a device with this
// program's name and version.
std::string TagScannerConfig(const std::string& cardTopic, const std::string& reader, const std::string& version);

}  // namespace shell
