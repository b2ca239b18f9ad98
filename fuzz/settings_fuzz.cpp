// Arbitrary bytes as the contents of norq.ini, and as a number's text.
//
// Checks that the file reading and the number rules agree with each other
// and with a few facts that need no second implementation: the port is the
// default or the number its value reads as; a value holds no CR, LF or
// NUL, whichever encoding the file has; names are matched without regard to
// case; a readable number does not depend on the fallback; plain
// decimal text reads as strtoll reads it; text with a character no number
// can hold reads as the fallback; and numbers written out read back.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/device_table.h"
#include "settings/ini_file.h"
#include "settings/port_setting.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "settings reading broke a rule: %s (text of %zu bytes)\n", what, text.size());
  std::abort();
}

void Require(bool holds, const char* what, const std::string& text) {
  if (!holds) Fail(what, text);
}

// A directory of our own for the norq.ini each input becomes, under
// TMPDIR: libFuzzer may end the process without running exit handlers.
const std::string& WorkDirectory() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/norq-fuzz-settings-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) std::abort();
    std::string made = name;
    static std::string cleanup;
    cleanup = made;
    std::atexit([] {
      unlink((cleanup + "/norq.ini").c_str());
      rmdir(cleanup.c_str());
    });
    return made;
  }();
  return dir;
}

void WriteFile(const std::string& path, const std::string& contents) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool OnlyBlanksSignDigits(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool HasCharNoNumberHolds(const std::string& text) {
  for (char c : text) {
    const bool possible = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                          c == 'X' || c == '$' || c == '+' || c == '-' || c == ' ';
    if (!possible) return true;
  }
  return false;
}

void CheckNumberRules(const std::string& text) {
  const int a = shell::StrToIntDef(text, 2);
  const int b = shell::StrToIntDef(text, -1234567);
  if (a != 2) Require(b == a, "a readable number depends on the fallback", text);
  if (b != -1234567) Require(a == b, "a readable number depends on the fallback", text);
  if (HasCharNoNumberHolds(text)) Require(a == 2 && b == -1234567, "read a number from foreign characters", text);
  if (OnlyBlanksSignDigits(text)) {
    errno = 0;
    const long long expected = std::strtoll(text.c_str(), nullptr, 10);
    const bool fits = errno == 0 && expected >= INT_MIN && expected <= INT_MAX;
    if (fits)
      Require(a == expected, "plain decimal text", text);
    else
      Require(a == 2 && b == -1234567, "decimal beyond 32 bits", text);
  }
}

void CheckRoundTrips(int32_t n) {
  char text[32];
  const uint32_t bits = static_cast<uint32_t>(n);
  std::snprintf(text, sizeof text, "%d", n);
  Require(shell::StrToIntDef(text, 7) == n, "decimal round trip", text);
  std::snprintf(text, sizeof text, "  %d", n);
  Require(shell::StrToIntDef(text, 7) == n, "leading blanks", text);
  std::snprintf(text, sizeof text, "$%X", bits);
  Require(shell::StrToIntDef(text, 7) == n, "$ hex round trip", text);
  std::snprintf(text, sizeof text, "0x%x", bits);
  Require(shell::StrToIntDef(text, 7) == n, "0x hex round trip", text);
  std::snprintf(text, sizeof text, "0X%08X", bits);
  Require(shell::StrToIntDef(text, 7) == n, "0X hex round trip", text);
}

// lines as bytes to append to contents in its own encoding; empty for a
// UTF-16 file of odd length, whose dangling byte would join the first of them.
std::string LaterLines(const std::string& contents, const std::string& lines) {
  const bool little = contents.compare(0, 2, "\xFF\xFE") == 0;
  const bool big = contents.compare(0, 2, "\xFE\xFF") == 0;
  if (!little && !big) return lines;
  if (contents.size() % 2 != 0) return {};
  std::string bytes;
  for (char c : lines) {
    bytes += big ? '\0' : c;
    bytes += big ? c : '\0';
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string contents(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> value = shell::ReadIniValue(contents, "Value", "Port");
  if (value) {
    Require(value->size() <= 2047, "value longer than the reading buffer", contents);
    Require(value->find_first_of("\r\n") == std::string::npos, "value runs over a line end", contents);
    Require(value->find('\0') == std::string::npos, "value holds a NUL", contents);
  }
  Require(shell::ReadIniValue(contents, "VALUE", "pORT") == value, "names depend on case", contents);
  if (value) {
    // The first key of the first such section wins: what follows cannot change it.
    const std::string later = LaterLines(contents, "\n[Value]\nPort=9\n");
    if (!later.empty())
      Require(shell::ReadIniValue(contents + later, "Value", "Port") == value, "a later key overrode the first",
              contents);
  }

  const std::string& dir = WorkDirectory();
  WriteFile(dir + "/norq.ini", contents);
  const shell::PortSetting setting = shell::ReadPortSetting(dir);
  Require(setting.port == shell::StrToIntDef(value.value_or(""), shell::PortSetting::kDefaultPort),
          "the port is the default or what its value reads as", contents);
  for (int port = shell::DeviceTable::kFirstPort; port <= shell::DeviceTable::kLastPort; ++port) {
    const auto device = shell::ReadIniValue(contents, "Ports", "COM" + std::to_string(port));
    if (device && !device->empty())
      Require(setting.devices.PathFor(port) == *device, "a [Ports] entry was not taken", contents);
    else
      Require(setting.devices.PathFor(port) == shell::DeviceTable().PathFor(port),
              "a device changed without a [Ports] entry", contents);
  }

  // The number rules on the raw text, and on the value the file gives.
  CheckNumberRules(contents);
  if (value) CheckNumberRules(*value);
  if (size >= 4) {
    int32_t n = 0;
    for (int i = 0; i < 4; ++i) n = static_cast<int32_t>(static_cast<uint32_t>(n) | (uint32_t{data[i]} << (8 * i)));
    CheckRoundTrips(n);
  }
  return 0;
}
