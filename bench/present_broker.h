#pragma once

#include <memory>
#include <string>
#include <vector>

#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"

namespace bench {

// A mosquitto broker of the bench's own on a free local port, and a
// mosquitto_sub on everything below bench/ that stamps each message as it
// comes: where norq-read --mqtt's BASE/present can be watched.
class PresentBroker {
 public:
  struct Message {
    double epochMs = 0;  // when the subscriber had it, on the real-time clock
    std::string topic;
    std::string payload;
  };

  PresentBroker() = default;
  ~PresentBroker();
  PresentBroker(const PresentBroker&) = delete;
  PresentBroker& operator=(const PresentBroker&) = delete;

  // Starts both, the subscriber subscribed once this returns; 0, or -1 with
  // why in error.
  int Start(std::string& error);
  // norq-read's --mqtt for a reader named name: mqtt://127.0.0.1:PORT/bench/NAME.
  std::string Url(const std::string& name) const;
  // Keeps the subscriber's output flowing; call now and then on a long run.
  void Drain();
  // Stops both; every message the subscriber had, in order.
  std::vector<Message> Stop();

 private:
  linekit::TempDir dir_;
  int port_ = 0;
  linekit::SimProcess broker_;
  linekit::SimProcess subscriber_;
  bool started_ = false;
};

}  // namespace bench
