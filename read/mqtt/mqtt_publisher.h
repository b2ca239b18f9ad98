#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "read/mqtt/card_spool.h"
#include "read/mqtt/mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace shell {

// Publishes the cards of one reader to an MQTT broker, through libmosquitto
// on a thread of its own, so the poll cycle never waits on the network: a
// card is put into the spool by the reading thread, which then goes on, and
// this thread publishes what the spool holds, in order, at QoS 1, and takes
// each card out when the broker acknowledges it. A broker that cannot be
// reached is tried again after 1 s, the wait doubling up to 30 s, with one
// line when it goes and one when it is back. Refused credentials and a
// certificate that does not verify are a configuration error: Failed().
//
// Topics: BASE/card, one message a card, never retained; BASE/status,
// retained "online", "gone" while the device is away, and "offline" when the
// program ends, or as its will when it dies.
class MqttPublisher {
 public:
  using Say = std::function<void(const std::string& line)>;

  // say gets a line for standard error, without the program's name; it may
  // be called from either thread.
  MqttPublisher(CardSpool& spool, Say say);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Sets libmosquitto up and starts the thread. 0, or -1 with the reason in
  // error (a CA file that cannot be read, for one).
  int Start(const MqttSettings& settings, std::string& error);

  // From the reading thread: the --json line of a card that came. On return
  // the card is in the spool (on disk, unless the disk failed: said once).
  void Send(const std::string& jsonLine);

  // The device went (false) or is back (true): BASE/status says so.
  void SetReaderPresent(bool present);

  // A configuration error ended the publishing; Failure() says what.
  bool Failed() const { return failed_.load(); }
  std::string Failure() const;

  // Ends the thread: waits up to drainMs for the broker to acknowledge the
  // cards waiting, when it is there, then says "offline" and disconnects.
  // What is not acknowledged stays in the spool for the next run.
  void Stop(int drainMs);

 private:
  void Run();
  void Configure();
  void StartAttempt(int64_t nowNs);
  void LoseConnection(const std::string& reason, int64_t nowNs);
  void Fail(const std::string& reason);
  void FailTls();
  void PublishWaiting();
  void PublishStatus(const std::string& status, bool wantAck);
  void Wake();
  std::string Broker() const;

  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  CardSpool& spool_;
  Say say_;
  MqttSettings settings_;
  std::string cardTopic_;
  std::string statusTopic_;
  std::string discoveryTopic_;
  std::string discoveryStatusTopic_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  int wakeFd_ = -1;

  // Shared by the two threads, under mutex_.
  mutable std::mutex mutex_;
  bool stop_ = false;
  int64_t drainEndNs_ = 0;
  bool present_ = true;
  bool diskFailureSaid_ = false;
  bool spoolFullSaid_ = false;
  uint64_t droppedBefore_ = 0;
  std::string failure_;
  std::atomic<bool> failed_{false};

  // The publishing thread's own.
  bool connected_ = false;
  bool connecting_ = false;
  bool tcpConnected_ = false;  // while connecting: the TCP connect has ended
  int64_t attemptStartedNs_ = 0;
  int64_t nextAttemptNs_ = 0;
  int backoffSeconds_ = 1;
  bool goneSaid_ = false;
  int refusal_ = 0;  // the CONNACK's code of the last attempt
  std::string lastTlsError_;
  std::map<int, uint64_t> inFlight_;  // message id to the card's seq
  uint64_t handedUpTo_ = 0;           // the newest card handed to libmosquitto on this connection
  std::string statusSent_;            // what BASE/status says on this connection
  bool discoveryWanted_ = false;
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
};

}  // namespace shell
