#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "read/mqtt/broker_tls.h"
#include "read/mqtt/card_spool.h"
#include "read/mqtt/mqtt_settings.h"
#include "transponder/line_counts.h"

struct mosquitto;
struct mosquitto_message;

namespace shell {

// Publishes the cards of one reader to an MQTT broker, through libmosquitto
// on a thread of its own, so the poll cycle never waits on the network: a
// card is put into the spool by the reading thread, which then goes on, and
// this thread publishes what the spool holds, in order, at QoS 1, and takes
// each card out when the broker acknowledges it. A broker that cannot be
// reached, or that takes the connection and drops it, is tried again after
// 1 s, the wait doubling up to 30 s with every attempt that fails and
// starting from 1 s again only once a connection has held 5 s; one line when
// it goes and one when it is back. A TLS handshake that fails, the broker's
// certificate that does not verify among them, is such an attempt; refused
// credentials are a configuration error: Failed(). An mqtts:// connection
// is made with a TLS set-up of its own (BrokerTls), afresh each time, and
// with none never.
//
// Topics: BASE/card, one message a card, never retained, "fresh" false for a
// card handed to libmosquitto later than settings.freshMs after it was read
// (on the read clock for a card of this run, by its time for one of an
// earlier run's spool); BASE/status, retained "online", "gone" while the device is away, and
// "offline" when the program ends, or as its will when it dies;
// BASE/present, retained, the card now on the reader, or an empty message
// when there is none; BASE/health, retained, the reader's health on every
// connection and every settings.healthMs (an empty message, which clears
// one an earlier run left, with none).
class MqttPublisher {
 public:
  using Say = std::function<void(const std::string& line)>;
  // A moment on the real-time clock as the card lines give it.
  using TimeStamp = std::function<std::string(const timespec& realtime)>;

  // say gets a line for standard error, without the program's name; it may
  // be called from either thread. timeStamp dates the health (without one
  // its time is null).
  MqttPublisher(CardSpool& spool, Say say, TimeStamp timeStamp = {});
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Sets libmosquitto up and starts the thread. 0, or -1 with the reason in
  // error (a CA file that cannot be read, for one).
  int Start(const MqttSettings& settings, std::string& error);

  // The clock a card's reading is timed on for its freshness:
  // CLOCK_BOOTTIME, which no setting of the time moves and which, unlike
  // CLOCK_MONOTONIC, goes on through a suspend, so that a card read before
  // one is not fresh after it.
  static int64_t ReadClockNs();

  // From the reading thread: the --json line of a card that came, and when
  // it was read on ReadClockNs(). On return the card is in the spool (on
  // disk, unless the disk failed: said once).
  void Send(const std::string& jsonLine, int64_t readNs = ReadClockNs());

  // The device went (false) or is back (true): BASE/status says so; a
  // device that has gone has no card on it.
  void SetReaderPresent(bool present);

  // From the reading thread: the --json line of the card now on the reader,
  // or empty for none, for BASE/present.
  void SetPresentCard(const std::string& cardJson);

  // From the reading thread, as often as it likes: the line's totals since
  // the start, for the health. Wakes nothing: the health is made on its own
  // timer.
  void SetLineCounts(const transponder::LineCounts& totals);

  // A configuration error ended the publishing; Failure() says what.
  bool Failed() const { return failed_.load(); }
  std::string Failure() const;

  // Ends the thread: waits up to drainMs for the broker to acknowledge the
  // cards waiting, when it is there, then clears BASE/present, says
  // "offline" and disconnects. What is not acknowledged stays in the spool
  // for the next run; cards the disk did not take are written to it now.
  // Returns how many of those the disk would still not take, which are lost
  // (said on standard error).
  size_t Stop(int drainMs);

 private:
  struct InFlight {
    uint64_t seq = 0;
    int64_t handedNs = 0;
  };

  // What a lost connection or a failed attempt was down to, for the lines:
  // one when the broker goes, one more only for a trouble of another kind.
  enum class Trouble { kNetwork, kTlsFiles, kCertificate };

  void Run();
  void Configure();
  void Reinitialise();
  int HandOverTls(std::string& error);
  void StartAttempt(int64_t nowNs);
  void LoseConnection(const std::string& reason, int64_t nowNs, Trouble trouble = Trouble::kNetwork);
  // peerClosed: the socket said the broker closed its side; socketError:
  // the socket's own error, where known.
  void HandleLoopError(int rc, int savedErrno, bool peerClosed, int socketError, int64_t nowNs);
  void Fail(const std::string& reason);
  void CheckConnection(int64_t nowNs);
  void PublishWaiting(int64_t nowNs);
  void PublishStates(bool present, const std::string& presentCard);
  int PublishRetained(const std::string& topic, const std::string& payload, int* mid);
  void PublishDiscovery(int64_t nowNs);
  void EndHealthPeriod(int64_t nowNs);
  void PublishHealth();
  void Wake();
  std::string Broker() const;

  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* grantedQos);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  CardSpool& spool_;
  Say say_;
  TimeStamp timeStamp_;
  MqttSettings settings_;
  std::string cardTopic_;
  std::string statusTopic_;
  std::string presentTopic_;
  std::string tagConfigTopic_;
  std::string connectivityConfigTopic_;
  std::string discoveryStatusTopic_;
  std::string healthTopic_;
  std::vector<std::string> healthSensorTopics_;  // with discovery
  std::unique_ptr<BrokerTls> tls_;               // mqtts:// only
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  int wakeFd_ = -1;

  // Shared by the two threads, under mutex_.
  mutable std::mutex mutex_;
  bool stop_ = false;
  int64_t drainEndNs_ = 0;
  bool present_ = true;
  std::string presentCard_;  // the --json line of the card on the reader; empty for none
  bool diskFailureSaid_ = false;
  bool spoolFullSaid_ = false;
  uint64_t droppedBefore_ = 0;
  std::string failure_;
  std::atomic<bool> failed_{false};
  transponder::LineCounts lineCounts_;  // the reading thread's, as last handed over
  // When the cards of this run that may still be fresh were read, by seq,
  // oldest first; a card of this run not among them is not. Cards below
  // firstSeqOfRun_ come from an earlier run's spool, judged by their time.
  uint64_t firstSeqOfRun_ = 0;
  std::deque<std::pair<uint64_t, int64_t>> readAt_;

  // The publishing thread's own.
  bool connected_ = false;
  bool connecting_ = false;
  bool tcpConnected_ = false;  // while connecting: the TCP connect has ended
  int connectErrno_ = 0;       // what errno mosquitto_connect_async left
  bool held_ = false;          // the connection has lasted long enough to count
  int64_t attemptStartedNs_ = 0;
  int64_t connectedAtNs_ = 0;
  int64_t nextAttemptNs_ = 0;
  int backoffSeconds_ = 1;
  bool goneSaid_ = false;
  Trouble goneTrouble_ = Trouble::kNetwork;  // of the last line that said so
  int refusal_ = 0;                          // the CONNACK's code of the last attempt
  std::map<int, InFlight> inFlight_;         // by message id
  uint64_t handedUpTo_ = 0;                  // the newest card handed to libmosquitto on this connection
  std::string statusSent_;                   // what BASE/status says on this connection
  std::optional<std::string> presenceSent_;  // what BASE/present says on this connection
  std::string presentLine_;                  // the card on the reader, as last seen
  std::string presentMessage_;               // its message for BASE/present
  // The discovery: asked for (a connection, Home Assistant's "online"),
  // when it was last published, and how many of that have no PUBACK yet.
  bool discoveryWanted_ = false;
  int64_t discoveryPublishedNs_ = 0;
  std::vector<int> discoveryMids_;
  int discoveryUnacked_ = 0;
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
  // Acknowledgements: since when the oldest card in flight has waited for
  // one, and whether their stopping has been said.
  int64_t ackWaitSinceNs_ = 0;
  bool stallSaid_ = false;
  // Connections closed after cards were sent on them and before the broker
  // acknowledged any, in a row: a broker's way of refusing a topic.
  bool cardSentHere_ = false;
  bool cardAckedHere_ = false;
  int closedAfterCards_ = 0;
  bool refusalSaid_ = false;
  // The subscription to Home Assistant's status: made on this connection,
  // acknowledged, and when it is to be made again after being left out.
  bool subscribedHere_ = false;
  bool subscriptionAcked_ = false;
  int64_t subscribeAgainNs_ = 0;
  bool subscriptionLeftOutSaid_ = false;
  // The health: periods on a timer of their own from the start, whether
  // connected or not; each connection and each period's end publishes the
  // last whole period's figures (the time since the start before one has ended).
  int64_t startedReadNs_ = 0;  // on ReadClockNs(), for the uptime
  int64_t periodStartNs_ = 0;
  transponder::LineCounts periodStartCounts_;
  bool periodEnded_ = false;
  int64_t lastPeriodNs_ = 0;
  transponder::LineCounts lastPeriodCounts_;  // the frames of the last whole period; stays since the start
  bool healthWanted_ = false;
  uint64_t connections_ = 0;
  std::string lastError_;  // why the last connection or attempt failed
};

}  // namespace shell
