#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The one way norq-read writes JSON: a value on one line, laid out as its
// lines have always been ({"time": "...", "data": null}), so a line a site's
// scripts already match keeps its bytes.
namespace shell {

// value as one line of JSON, no newline at the end. Keys keep their order;
// text that is no UTF-8 (a device path is any bytes) has U+FFFD in place of
// each broken sequence, so the line is always valid JSON.
std::string JsonText(const nlohmann::ordered_json& value);

}  // namespace shell
