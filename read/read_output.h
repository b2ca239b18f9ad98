#pragma once

#include <string>

#include "read/card_lines.h"
#include "read/mqtt/mqtt_publisher.h"
#include "read/ppoll_message_pump.h"
#include "transponder/card_presence.h"
#include "transponder/poll_cycle.h"

namespace shell {

// What norq-read says of its reader, the moment it is known: the lines on
// standard output (a card that came, one that left, with --all every poll),
// written through the pump a line at a time; for --mqtt each card that came
// as a message to the broker, and the card on the reader (BASE/present).
// The polls' outcomes come from the cycle, the cards' comings and goings
// from their presence on the line.
class ReadOutput : public transponder::PollCycle::Output, public transponder::CardPresence::Listener {
 public:
  // publisher: nullptr without --mqtt; count: the lines wanted (0: no end).
  ReadOutput(CardLineFormat format, PpollMessagePump& pump, MqttPublisher* publisher, long count);

  void SetStatus(const std::string& status) override;
  void SetDataAndRepaint(const std::string& text) override { data_ = text; }
  void CardCame(const std::string& data) override;
  void CardLeft(const std::string& data, transponder::CardPresence::Ending why) override;

  // The lines asked for (--count) are out.
  bool Enough() const { return enough_; }

 private:
  void Write(const std::string& text);

  CardLines lines_;
  CardLineFormat messageFormat_;  // the broker's: JSON, one a card
  PpollMessagePump& pump_;
  MqttPublisher* publisher_;
  long count_;
  long written_ = 0;
  bool enough_ = false;
  std::string data_;  // what the cycle showed before it said its status
};

}  // namespace shell
