#include "read/read_output.h"

#include <ctime>
#include <utility>

#include "read/json_text.h"

namespace shell {

namespace {

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

ReadOutput::ReadOutput(CardLineFormat format, PpollMessagePump& pump, MqttPublisher* publisher, long count)
    : lines_(format), messageFormat_(std::move(format)), pump_(pump), publisher_(publisher), count_(count) {
  messageFormat_.json = true;
  messageFormat_.everyCycle = false;
  messageFormat_.leaveLines = false;
}

void ReadOutput::Write(const std::string& text) {
  // Out at once, a line at a time for --count.
  for (size_t start = 0; start < text.size() && !enough_;) {
    const size_t end = text.find('\n', start) + 1;
    if (pump_.Write(text.substr(start, end - start)) != 0) return;
    start = end;
    if (count_ > 0 && ++written_ >= count_) enough_ = true;
  }
}

void ReadOutput::SetStatus(const std::string& status) {
  const CycleOutcome outcome{status, status == transponder::kStatusDataOk ? data_ : std::string(), Now()};
  data_.clear();
  Write(lines_.Poll(outcome));
}

void ReadOutput::CardCame(const std::string& data) {
  const CycleOutcome outcome{transponder::kStatusDataOk, data, Now()};
  const int64_t readNs = MqttPublisher::ReadClockNs();  // its freshness, whatever the time is set to
  Write(lines_.Came(outcome));
  if (publisher_ == nullptr) return;
  // Then into the spool, which the publisher's thread takes it from; and
  // the card on the reader.
  const std::string message = JsonText(CardJson(messageFormat_, outcome)) + "\n";
  publisher_->Send(message, readNs);
  publisher_->SetPresentCard(message);
}

void ReadOutput::CardLeft(const std::string& data, transponder::CardPresence::Ending) {
  Write(lines_.Left(data, Now()));
  if (publisher_ != nullptr) publisher_->SetPresentCard("");
}

}  // namespace shell
