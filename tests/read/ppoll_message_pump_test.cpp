// norq-read's waits on a real line: the pump's poll on the line is the
// link's own look, so the quiet a frame needs after the line's opening is
// seen without a look of the link's own, and a frame soon after is a card.

#include "read/ppoll_message_pump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/reader_line.h"
#include "linekit/recorded_output.h"
#include "read/cycle_pump.h"
#include "transponder/link_line.h"
#include "transponder/poll_cycle.h"

namespace {

TEST(PpollMessagePumpOnALine, AFrameSoonAfterTheOpeningIsACard) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  {
    shell::PpollMessagePump pump(output[1]);
    ASSERT_EQ(pump.Install(), 0);
    linekit::ReaderLine line;
    ASSERT_EQ(line.Open(), 0) << line.link.LastError();
    linekit::RecordedOutput output;
    shell::CyclePump cyclePump(pump);
    transponder::LinkLine reads(line.link, cyclePump);
    transponder::PollCycle cycle(reads, cyclePump, output);
    // Within the first listen after the opening, past its framing gap.
    std::thread reader([&] {
      linekit::SleepMs(100);
      line.pty.WritePaced(linekit::ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A}));
    });
    const double until = linekit::MonotonicMs() + 190;
    while (linekit::MonotonicMs() < until) cycle.Listen(static_cast<uint32_t>(until - linekit::MonotonicMs()) + 1);
    reader.join();
    cycle.Run();
    EXPECT_EQ(output.Status(), transponder::kStatusDataOk);
    EXPECT_EQ(output.Data(), "12 34 56 78 9A");
  }
  close(output[0]);
  close(output[1]);
}

}  // namespace
