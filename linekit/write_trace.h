#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linekit {

// What a writer put on a reader line, write by write, by its own clock
// (CLOCK_MONOTONIC): the simulator's --trace. A write's bytes entered the
// line no earlier than the deadline it was given (its first byte's; each
// next one a character time later) and no later than when it returned; a
// writer held up between the two shows as a wide write, so a reader of the
// trace knows how far the line's timing is known.
class WriteTrace {
 public:
  enum class Kind {
    Written,    // the bytes went out
    Failed,     // the line took no more: none, or not all, of them went out
    Discarded,  // count bytes nobody had read were thrown away at doneNs
  };
  struct Write {
    Kind kind = Kind::Written;
    long frame = -1;     // the writer's frame, from 0
    int64_t dueNs = 0;   // the first byte's deadline
    int64_t doneNs = 0;  // when the write returned
    size_t count = 0;    // Discarded: the bytes thrown away
    std::vector<uint8_t> bytes;
  };

  void Wrote(long frame, const uint8_t* bytes, int count, int64_t dueNs, int64_t doneNs);
  void Failed(long frame, const uint8_t* bytes, int count, int64_t dueNs, int64_t doneNs);
  void Discarded(size_t count, int64_t atNs);

  const std::vector<Write>& Writes() const { return writes_; }

  // One line a write: "write FRAME DUE_NS DONE_NS HEX", "failed FRAME DUE_NS
  // DONE_NS HEX", "discard COUNT AT_NS".
  std::string Text() const;
  // Reads what Text() gives, in place of what it holds; 0, or -1 with the
  // first line that is not a write's in error.
  int Parse(const std::string& text, std::string& error);
  // Parse() on a file's text.
  int Load(const std::string& path, std::string& error);

 private:
  std::vector<Write> writes_;
};

}  // namespace linekit
