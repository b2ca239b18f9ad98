/*
 * Records the writes made on a line and carries them to and from a text of one line each. Wrote,
 * Failed and Discarded append to writes_ in the order they are called; Text prints that list, and
 * Parse, which Load feeds with a file's content, replaces it. Both directions share one format, so
 * a field changed in Text needs the same change in Parse.
 */
#include "linekit/write_trace.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace linekit {

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
  // Works on pairs of digits: "0A1F" gives the bytes 10 and 31. An empty text or an odd length is
  // refused before bytes is touched.
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

void WriteTrace::Wrote(long frame, const uint8_t* bytes, int count, int64_t dueNs, int64_t doneNs) {
  writes_.push_back({Kind::Written, frame, dueNs, doneNs, static_cast<size_t>(count), {bytes, bytes + count}});
}

void WriteTrace::Failed(long frame, const uint8_t* bytes, int count, int64_t dueNs, int64_t doneNs) {
  writes_.push_back({Kind::Failed, frame, dueNs, doneNs, static_cast<size_t>(count), {bytes, bytes + count}});
}

void WriteTrace::Discarded(size_t count, int64_t atNs) {
  writes_.push_back({Kind::Discarded, -1, atNs, atNs, count, {}});
}

std::string WriteTrace::Text() const {
  std::string text;
  char line[96];
  for (const Write& w : writes_) {
    if (w.kind == Kind::Discarded) {
      std::snprintf(line, sizeof line, "discard %zu %" PRId64 "\n", w.count, w.doneNs);
      text += line;
      continue;
    }
    // With 64-bit numbers this part takes at most 70 characters and fits the buffer; the bytes
    // have no such bound and are added as a string.
    std::snprintf(line, sizeof line, "%s %ld %" PRId64 " %" PRId64 " ", w.kind == Kind::Written ? "write" : "failed",
                  w.frame, w.dueNs, w.doneNs);
    text += line + Hex(w.bytes) + "\n";
  }
  return text;
}

int WriteTrace::Parse(const std::string& text, std::string& error) {
  std::vector<Write> writes;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, hex, rest;
    Write w;
    bool ok = false;
    if (fields >> kind) {
      if (kind == "discard") {
        w.kind = Kind::Discarded;
        ok = static_cast<bool>(fields >> w.count >> w.doneNs);
        w.dueNs = w.doneNs;
      } else if (kind == "write" || kind == "failed") {
        w.kind = kind == "write" ? Kind::Written : Kind::Failed;
        ok = fields >> w.frame >> w.dueNs >> w.doneNs >> hex && ParseHex(hex, w.bytes);
        w.count = w.bytes.size();
      }
    }
    // A field too many fails a line just as one too few does, and so does an empty line, which has
    // no kind.
    if (!ok || fields >> rest) {
      error = "not a write of a trace: \"" + line + "\"";
      return -1;
    }
    writes.push_back(std::move(w));
  }
  // The old trace is replaced only once every line has parsed, so a refused text leaves it as it
  // was.
  writes_ = std::move(writes);
  return 0;
}

int WriteTrace::Load(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read " + path;
    return -1;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return Parse(text.str(), error);
}

}  // namespace linekit
