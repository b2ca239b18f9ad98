#include "read/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "read/mqtt/mqtt_messages.h"
#include "transponder/monotonic_clock.h"

namespace shell {

namespace {

using transponder::kNsPerMs;
using transponder::kNsPerSecond;
constexpr int kLongestBackoffSeconds = 30;
// A broker that takes the connection but never answers it is given up on,
// so a lost route does not hold the attempts for the kernel's two minutes.
constexpr int64_t kAttemptLimitNs = 10 * kNsPerSecond;
// A connection counts as held, and the back-off starts from 1 s again, once
// it has lasted this long: a broker that takes connections and drops them
// at once (a cluster's node that cannot serve the session, a broken one)
// is tried ever less often, as one that cannot be reached is.
constexpr int64_t kHeldNs = 5 * kNsPerSecond;
// Cards handed to libmosquitto and not acknowledged yet, at most: the rest
// wait in the spool, so a long outage costs disk, not memory.
constexpr size_t kInFlightLimit = 20;
// What libmosquitto itself lets be in flight, beyond which it holds messages
// back: room for the cards and for the retained states beside them, so that
// these never keep a card back.
constexpr int kLibraryInFlightLimit = static_cast<int>(kInFlightLimit) + 10;
constexpr int64_t kOfflineAckLimitNs = 1 * kNsPerSecond;
constexpr int kQos = 1;
// Connections closed after cards and before any acknowledgement, in a row,
// that are said as a topic the broker may refuse.
constexpr int kClosedAfterCardsSaid = 3;
// A connection closed at the subscription to Home Assistant's status, before
// its SUBACK, has the next ones made without it for a while: a RabbitMQ node
// refuses it while the queue of that subscription lives on a node that is
// down, and closes the connection for it, cards and all. Without it Home
// Assistant still has the retained configuration; only its coming online
// is not answered meanwhile.
constexpr int64_t kSubscriptionLeftOutNs = 600 * kNsPerSecond;
// libmosquitto pings after a keepalive without traffic and gives up after
// another: half the promised time each, so a dead link is noticed within it.
constexpr int kShortestLibraryKeepAlive = 5;
// Home Assistant's "online" has the discovery published again at most this
// often, and never while the last has not been acknowledged: whoever may
// publish to its status topic could otherwise keep a core busy publishing,
// and a broker that does not acknowledge would have it pile up in memory.
constexpr int64_t kDiscoveryAgainNs = 5 * kNsPerSecond;

int64_t Now() { return transponder::MonotonicNs(); }

// The error a socket holds, such as the end of a TCP connect that failed.
int SocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
  return error;
}

// Why a TCP connect that has ended did not connect: an errno, -1 for a
// reason unknown, 0 when it did. Its error is the socket's, unless a write
// took it first: over TLS, libmosquitto 2.0.11 sends the handshake's first
// bytes from within the connect, and on a loopback or a near network the
// refusal is there by then; its errno is what that connect left
// (connectErrno). ECONNRESET: it did connect, and the peer reset it since.
int ConnectError(int fd, int connectErrno) {
  if (const int error = SocketError(fd); error != 0) return error;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return 0;
  switch (connectErrno) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      return connectErrno;
    default:
      return -1;
  }
}

// What libmosquitto says of a call that cannot go on on this connection,
// as against one message it would not take (too long a payload, say).
bool EndsTheConnection(int rc) {
  switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_OVERSIZE_PACKET:
      return false;
    default:
      return true;
  }
}

int64_t RealtimeMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "60 s", "1.5 s".
std::string Seconds(int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Why a connection failed, for the line that says it has gone.
std::string LoopFailure(int rc, int savedErrno, int keepAliveSeconds) {
  if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) return std::strerror(savedErrno);
  if (rc == MOSQ_ERR_CONN_LOST) return "the connection was closed";
  if (rc == MOSQ_ERR_KEEPALIVE)
    return "no answer within " + std::to_string(keepAliveSeconds) + " s: the link or the broker stopped answering";
  return mosquitto_strerror(rc);
}

// Which credentials a refusal answered. A broker answers no password as it
// answers a wrong one; only this end knows which it was.
std::string CredentialsGiven(const MqttSettings& settings) {
  if (settings.url.user.empty()) return " (no user name in the URL)";
  if (settings.password.empty())
    return " (user " + settings.url.user +
           " and no password given: --mqtt-password-file FILE, or for the unit /etc/norq-read/INSTANCE.password)";
  return " (user " + settings.url.user + " with the password given)";
}

// The frames and bursts that came after start, with the stays since the
// program started.
transponder::LineCounts CountsSince(const transponder::LineCounts& totals, const transponder::LineCounts& start) {
  return {totals.framesGood - start.framesGood, totals.framesDamaged - start.framesDamaged,
          totals.burstsUnframed - start.burstsUnframed, totals.stays};
}

}  // namespace

MqttPublisher::MqttPublisher(CardSpool& spool, Say say, TimeStamp timeStamp)
    : spool_(spool), say_(std::move(say)), timeStamp_(std::move(timeStamp)) {}

int64_t MqttPublisher::ReadClockNs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

MqttPublisher::~MqttPublisher() {
  Stop(0);
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string MqttPublisher::Broker() const {
  const std::string& host = settings_.url.host;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(settings_.url.port);
}

std::string MqttPublisher::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

int MqttPublisher::Start(const MqttSettings& settings, std::string& error) {
  settings_ = settings;
  firstSeqOfRun_ = spool_.NextSeq();
  cardTopic_ = settings.base + "/card";
  statusTopic_ = settings.base + "/status";
  presentTopic_ = settings.base + "/present";
  healthTopic_ = settings.base + "/health";
  std::vector<std::string> topics = {cardTopic_, statusTopic_, presentTopic_, healthTopic_};
  if (settings.discovery) {
    tagConfigTopic_ = settings.discoveryPrefix + "/tag/" + settings.name + "/config";
    connectivityConfigTopic_ = settings.discoveryPrefix + "/binary_sensor/" + settings.name + "/status/config";
    discoveryStatusTopic_ = settings.discoveryPrefix + "/status";
    topics.insert(topics.end(), {tagConfigTopic_, connectivityConfigTopic_});
    for (const HealthSensor& sensor : HealthSensorConfigs(settings, healthTopic_, statusTopic_))
      healthSensorTopics_.push_back(settings.discoveryPrefix + "/sensor/" + settings.name + "/" + sensor.id +
                                    "/config");
    topics.insert(topics.end(), healthSensorTopics_.begin(), healthSensorTopics_.end());
    discoveryMids_.assign(2 + healthSensorTopics_.size(), -1);
  }
  for (const std::string& topic : topics)
    if (const int rc = mosquitto_pub_topic_check2(topic.data(), topic.size()); rc != MOSQ_ERR_SUCCESS) {
      error = "cannot publish to the topic " + topic.substr(0, 100) + (topic.size() > 100 ? "..." : "") + ": " +
              mosquitto_strerror(rc);
      return -1;
    }
  if (settings.url.tls) {
    // What is wrong with the files at the start ends the program; later it
    // is a failed attempt, since each sets TLS up afresh from them.
    tls_ = std::make_unique<BrokerTls>(settings);
    SSL_CTX* context = tls_->MakeContext(error);
    if (context == nullptr) return -1;
    SSL_CTX_free(context);
  }
  mosquitto_lib_init();
  // A clean session: what was not acknowledged is sent again from the
  // spool, so the broker need keep nothing for the reader, and a cluster
  // whose node held a session need not have that node to take it again.
  mosq_ = mosquitto_new(("norq-read-" + settings.name).c_str(), true, this);
  if (mosq_ == nullptr) {
    mosquitto_lib_cleanup();
    error = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    return -1;
  }
  Configure();
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    error = std::string("cannot make the MQTT thread's wake-up: ") + std::strerror(errno);
    return -1;
  }
  startedReadNs_ = ReadClockNs();
  periodStartNs_ = Now();
  thread_ = std::thread([this] { Run(); });
  return 0;
}

// What every connection starts from; again after reinitialising, which
// forgets all of it. TLS is set up by each attempt itself (HandOverTls).
void MqttPublisher::Configure() {
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kLibraryInFlightLimit);
  if (!settings_.url.user.empty())
    mosquitto_username_pw_set(mosq_, settings_.url.user.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  mosquitto_will_set(mosq_, statusTopic_.c_str(), 7, "offline", kQos, true);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_log_callback_set(mosq_, OnLog);
}

void MqttPublisher::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MqttPublisher::Send(const std::string& jsonLine, int64_t readNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string message;
  const uint64_t seq = spool_.NextSeq();
  if (CardMessage(jsonLine, settings_.name, seq, message) != 0) return;
  // Only the moments of cards that may still be fresh are kept, so an
  // outage costs no memory for them either.
  const int64_t staleBeforeNs = ReadClockNs() - settings_.freshMs * kNsPerMs;
  while (!readAt_.empty() && (readAt_.front().second < staleBeforeNs || readAt_.size() >= spool_.Limit()))
    readAt_.pop_front();
  readAt_.emplace_back(seq, readNs);
  std::string error;
  if (spool_.Add(message, error) != 0) {
    if (!diskFailureSaid_) say_(error + "; the cards are kept in memory until the disk takes them");
    diskFailureSaid_ = true;
  } else if (diskFailureSaid_) {
    say_("the spool " + spool_.Directory() + " takes cards again");
    diskFailureSaid_ = false;
  }
  if (spool_.Dropped() > droppedBefore_ && !spoolFullSaid_) {
    say_("the spool " + spool_.Directory() + " is full (" + std::to_string(spool_.Limit()) +
         " cards): the oldest go to make room");
    spoolFullSaid_ = true;
  }
  Wake();
}

void MqttPublisher::SetLineCounts(const transponder::LineCounts& totals) {
  std::lock_guard<std::mutex> lock(mutex_);
  lineCounts_ = totals;
}

void MqttPublisher::SetReaderPresent(bool present) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
    if (!present) presentCard_.clear();  // its going ends the card's stay
  }
  Wake();
}

void MqttPublisher::SetPresentCard(const std::string& cardJson) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presentCard_ = cardJson;
  }
  Wake();
}

size_t MqttPublisher::Stop(int drainMs) {
  if (!thread_.joinable()) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    drainEndNs_ = Now() + static_cast<int64_t>(std::max(0, drainMs)) * kNsPerMs;
  }
  Wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (spoolFullSaid_)
    say_(std::to_string(spool_.Dropped() - droppedBefore_) + " cards were dropped from the full spool " +
         spool_.Directory());
  spoolFullSaid_ = false;
  std::string error;
  const size_t lost = spool_.WriteHeldCards(error);
  if (lost > 0)
    say_(std::to_string(lost) + (lost == 1 ? " card is" : " cards are") + " lost: neither the MQTT broker " + Broker() +
         " nor the spool took " + (lost == 1 ? "it" : "them") + " (" + error + ")");
  if (const size_t waiting = spool_.Size() - lost; waiting > 0)
    say_(std::to_string(waiting) + (waiting == 1 ? " card waits" : " cards wait") + " in the spool " +
         spool_.Directory() + " for the MQTT broker " + Broker());
  return lost;
}

void MqttPublisher::Fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = reason;
  }
  connected_ = connecting_ = false;
  failed_ = true;
}

// A fresh client, which forgets everything of the last connection: its
// socket is closed without a byte more, and what it held is dropped (it
// would be sent again beside the spool's own copies).
void MqttPublisher::Reinitialise() {
  mosquitto_reinitialise(mosq_, ("norq-read-" + settings_.name).c_str(), true, this);
  Configure();
}

// TLS for the next connection: a context made now from the files, handed to
// libmosquitto whole. With a context of its caller's and its own defaults
// off, libmosquitto 2.0.11 makes every connection with it, and never one
// without; it keeps a reference of its own, dropped when it is reinitialised.
int MqttPublisher::HandOverTls(std::string& error) {
  SSL_CTX* context = tls_->MakeContext(error);
  if (context == nullptr) return -1;
  const int rc = mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) == MOSQ_ERR_SUCCESS
                     ? mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, context)
                     : MOSQ_ERR_NOT_SUPPORTED;
  SSL_CTX_free(context);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("libmosquitto does not take a TLS set-up: ") + mosquitto_strerror(rc);
    return -1;
  }
  return 0;
}

void MqttPublisher::StartAttempt(int64_t nowNs) {
  if (attemptStartedNs_ != 0) Reinitialise();
  attemptStartedNs_ = nowNs;
  refusal_ = 0;
  if (settings_.url.tls) {
    tls_->Forget();
    std::string error;
    if (HandOverTls(error) != 0) {
      LoseConnection(error, nowNs, Trouble::kTlsFiles);
      return;
    }
  }
  errno = 0;
  const int keepAlive = std::max(kShortestLibraryKeepAlive, settings_.keepAliveSeconds / 2);
  const int rc = mosquitto_connect_async(mosq_, settings_.url.host.c_str(), settings_.url.port, keepAlive);
  const int savedErrno = errno;
  // An mqtts:// connection is one with a TLS session from its first byte:
  // without one (a libmosquitto that went another way), it is closed before
  // the CONNECT, which waits for the TCP connect's end, can go.
  if (rc == MOSQ_ERR_SUCCESS && settings_.url.tls && mosquitto_ssl_get(mosq_) == nullptr) {
    Reinitialise();
    LoseConnection("libmosquitto made the connection without TLS, so it was closed unused", nowNs, Trouble::kTlsFiles);
    return;
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    connecting_ = true;
    tcpConnected_ = false;
    connectErrno_ = savedErrno;
    return;
  }
  // Over a near network the TLS handshake can fail within the connect, and
  // so can the read of a broker's alert just after it (TLS 1.3 sends the
  // refusal of a missing client certificate then): libmosquitto says the
  // latter as errno EPROTO.
  if (settings_.url.tls && (rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && savedErrno == EPROTO))) {
    const BrokerTls::Failed failed = tls_->Failure(false, savedErrno);
    LoseConnection(failed.reason, nowNs, failed.certificates ? Trouble::kCertificate : Trouble::kNetwork);
    return;
  }
  LoseConnection(rc == MOSQ_ERR_ERRNO && savedErrno != 0 ? std::strerror(savedErrno) : mosquitto_strerror(rc), nowNs);
}

void MqttPublisher::LoseConnection(const std::string& reason, int64_t nowNs, Trouble trouble) {
  const bool wasConnected = connected_;
  const bool atSubscription = wasConnected && subscribedHere_ && !subscriptionAcked_;
  if (wasConnected && !atSubscription) closedAfterCards_ = cardSentHere_ && !cardAckedHere_ ? closedAfterCards_ + 1 : 0;
  connected_ = connecting_ = held_ = false;
  inFlight_.clear();
  handedUpTo_ = 0;
  statusSent_.clear();
  presenceSent_.reset();
  stallSaid_ = false;
  lastError_ = reason;
  // One line when the broker goes, whatever the way; one more only when a
  // later attempt fails for a trouble of another kind, which the first line
  // would hide: a file of this end's own TLS, a certificate.
  if (!goneSaid_ || trouble != goneTrouble_) {
    const std::string retry = "; trying again after " + std::to_string(backoffSeconds_) +
                              " s, the wait growing to 30 s, the cards kept in " + spool_.Directory();
    say_(wasConnected ? "the MQTT broker " + Broker() + " has gone (" + reason + ")" + retry
                      : "cannot reach the MQTT broker " + Broker() + " (" + reason + ")" + retry);
    goneSaid_ = true;
    goneTrouble_ = trouble;
  }
  if (atSubscription) {
    if (!subscriptionLeftOutSaid_)
      say_("the MQTT broker " + Broker() + " closed the connection at the subscription to " + discoveryStatusTopic_ +
           ": going on without it for 10 minutes at a time; Home Assistant finds the reader by its retained "
           "configuration meanwhile");
    subscriptionLeftOutSaid_ = true;
    subscribeAgainNs_ = nowNs + kSubscriptionLeftOutNs;
  }
  if (closedAfterCards_ >= kClosedAfterCardsSaid && !refusalSaid_) {
    say_("the MQTT broker " + Broker() + " closed the connection after cards were sent to " + cardTopic_ + ", " +
         std::to_string(closedAfterCards_) +
         " times in a row, and took none: it may refuse that topic (its access rules?); the cards wait in the spool");
    refusalSaid_ = true;
  }
  nextAttemptNs_ = nowNs + backoffSeconds_ * kNsPerSecond;
  backoffSeconds_ = std::min(kLongestBackoffSeconds, backoffSeconds_ * 2);
}

void MqttPublisher::HandleLoopError(int rc, int savedErrno, bool peerClosed, int socketError, int64_t nowNs) {
  // Before the CONNACK over TLS, what TLS says of the failure comes first:
  // a handshake the broker closed or refused, a certificate; not a CONNACK
  // that refuses, nor one that makes no sense.
  const BrokerTls::Failed tlsFailed =
      settings_.url.tls && connecting_ && rc != MOSQ_ERR_CONN_REFUSED && rc != MOSQ_ERR_PROTOCOL
          ? tls_->Failure(peerClosed, socketError != 0 ? socketError : savedErrno)
          : BrokerTls::Failed{};
  if (!tlsFailed.reason.empty()) {
    LoseConnection(tlsFailed.reason, nowNs, tlsFailed.certificates ? Trouble::kCertificate : Trouble::kNetwork);
  } else if (rc == MOSQ_ERR_CONN_REFUSED && refusal_ != 3) {
    const std::string refused =
        "the MQTT broker " + Broker() + " refused the connection: " + mosquitto_connack_string(refusal_);
    Fail(refusal_ == 4 || refusal_ == 5 ? refused + CredentialsGiven(settings_) : refused);
  } else if (rc == MOSQ_ERR_CONN_REFUSED) {
    LoseConnection(mosquitto_connack_string(refusal_), nowNs);
  } else {
    LoseConnection(LoopFailure(rc, savedErrno, settings_.keepAliveSeconds), nowNs);
  }
}

// A connection that has lasted counts as held; cards in flight that wait
// too long for their acknowledgement are said.
void MqttPublisher::CheckConnection(int64_t nowNs) {
  if (!held_ && nowNs - connectedAtNs_ >= kHeldNs) {
    held_ = true;
    backoffSeconds_ = 1;
    if (goneSaid_) say_("the MQTT broker " + Broker() + " is reached again");
    goneSaid_ = false;
  }
  if (!inFlight_.empty() && !stallSaid_ && nowNs - ackWaitSinceNs_ >= settings_.ackStallMs * kNsPerMs) {
    say_("the MQTT broker " + Broker() + " has acknowledged none of the " + std::to_string(inFlight_.size()) +
         " cards sent to it for " + Seconds(settings_.ackStallMs) + "; they wait in the spool " + spool_.Directory());
    stallSaid_ = true;
  }
}

int MqttPublisher::PublishRetained(const std::string& topic, const std::string& payload, int* mid) {
  return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, true);
}

void MqttPublisher::PublishStates(bool present, const std::string& presentCard) {
  // A device that has gone has no card on it: SetReaderPresent cleared it.
  const std::string status = present ? "online" : "gone";
  if (status != statusSent_) {
    PublishRetained(statusTopic_, status, nullptr);
    statusSent_ = status;
  }
  if (presentCard != presentLine_) {
    presentLine_ = presentCard;
    if (presentCard.empty() || PresenceMessage(presentCard, settings_.name, presentMessage_) != 0)
      presentMessage_.clear();
  }
  // An empty retained message takes the last one away: no card.
  if (presenceSent_ != presentMessage_) {
    PublishRetained(presentTopic_, presentMessage_, nullptr);
    presenceSent_ = presentMessage_;
  }
}

void MqttPublisher::PublishDiscovery(int64_t nowNs) {
  if (!settings_.discovery || !discoveryWanted_ || discoveryUnacked_ > 0 ||
      nowNs - discoveryPublishedNs_ < kDiscoveryAgainNs)
    return;
  discoveryUnacked_ = 0;
  for (int& mid : discoveryMids_) mid = -1;
  std::vector<std::pair<const std::string*, std::string>> configs = {
      {&tagConfigTopic_, TagScannerConfig(settings_, cardTopic_)},
      {&connectivityConfigTopic_, ConnectivityConfig(settings_, statusTopic_)}};
  // Without the health its sensors are taken away: an empty configuration.
  const std::vector<HealthSensor> sensors = HealthSensorConfigs(settings_, healthTopic_, statusTopic_);
  for (size_t i = 0; i < sensors.size(); ++i)
    configs.emplace_back(&healthSensorTopics_[i], settings_.healthMs > 0 ? sensors[i].config : std::string());
  for (size_t i = 0; i < configs.size(); ++i)
    if (PublishRetained(*configs[i].first, configs[i].second, &discoveryMids_[i]) == MOSQ_ERR_SUCCESS)
      ++discoveryUnacked_;
  discoveryPublishedNs_ = nowNs;
  discoveryWanted_ = false;
}

// The period's figures are kept for the next health message, published at
// once where there is a connection; the next period begins.
void MqttPublisher::EndHealthPeriod(int64_t nowNs) {
  transponder::LineCounts totals;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    totals = lineCounts_;
  }
  lastPeriodCounts_ = CountsSince(totals, periodStartCounts_);
  lastPeriodNs_ = nowNs - periodStartNs_;
  periodEnded_ = true;
  periodStartCounts_ = totals;
  // On the period's grid, unless the thread was held up past a whole period.
  periodStartNs_ = nowNs - periodStartNs_ < 2 * settings_.healthMs * kNsPerMs
                       ? periodStartNs_ + settings_.healthMs * kNsPerMs
                       : nowNs;
  healthWanted_ = true;
}

void MqttPublisher::PublishHealth() {
  healthWanted_ = false;
  // Off: what an earlier run left is taken away.
  if (settings_.healthMs <= 0) {
    PublishRetained(healthTopic_, "", nullptr);
    return;
  }
  HealthFigures figures;
  transponder::LineCounts period = lastPeriodCounts_;
  int64_t periodNs = lastPeriodNs_;
  uint64_t oldest = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!periodEnded_) {
      period = CountsSince(lineCounts_, periodStartCounts_);
      periodNs = Now() - periodStartNs_;
    }
    figures.stays = lineCounts_.stays;
    figures.spoolWaiting = spool_.Size();
    std::string payload, error;
    if (!spool_.Waiting().empty()) {
      oldest = spool_.Waiting().front();
      if (spool_.Read(oldest, payload, error) != 0) {
        say_(error);
        payload.clear();
      }
    }
    // By its time, as it was read: a card of an earlier run's spool has only that.
    int64_t readMs = 0;
    if (oldest != 0)
      figures.oldestWaitingS = CardTimeMs(payload, readMs) == 0
                                   ? std::optional<int64_t>(std::max<int64_t>(0, RealtimeMs() - readMs) / 1000)
                                   : std::nullopt;
  }
  timespec realtime{};
  clock_gettime(CLOCK_REALTIME, &realtime);
  if (timeStamp_) figures.time = timeStamp_(realtime);
  figures.reader = settings_.name;
  figures.version = settings_.version;
  figures.uptimeS = (ReadClockNs() - startedReadNs_) / kNsPerSecond;
  figures.periodS = periodNs / kNsPerSecond;
  figures.framesGood = period.framesGood;
  figures.framesDamaged = period.framesDamaged;
  figures.burstsUnframed = period.burstsUnframed;
  figures.reconnects = connections_ > 0 ? connections_ - 1 : 0;
  figures.lastError = lastError_;
  PublishRetained(healthTopic_, HealthMessage(figures), nullptr);
}

void MqttPublisher::PublishWaiting(int64_t nowNs) {
  while (inFlight_.size() < kInFlightLimit) {
    uint64_t seq = 0;
    std::string payload;
    HandOver handOver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto& waiting = spool_.Waiting();
      const auto next = std::upper_bound(waiting.begin(), waiting.end(), handedUpTo_);
      if (next == waiting.end()) return;
      seq = *next;
      std::string error;
      if (spool_.Read(seq, payload, error) != 0) {
        // Left where it is for the next run; the others go on.
        say_(error);
        handedUpTo_ = seq;
        continue;
      }
      if (seq >= firstSeqOfRun_) {
        const auto read = std::lower_bound(readAt_.begin(), readAt_.end(), seq,
                                           [](const auto& moment, uint64_t s) { return moment.first < s; });
        // Forgotten once it could no longer be fresh.
        handOver.readAgoMs = read != readAt_.end() && read->first == seq ? (ReadClockNs() - read->second) / kNsPerMs
                                                                         : settings_.freshMs + 1;
      }
    }
    handOver.realtimeMs = RealtimeMs();
    std::string message;
    if (MarkFreshness(payload, handOver, settings_.freshMs, message) != 0) message = payload;
    int mid = 0;
    errno = 0;
    if (const int rc = mosquitto_publish(mosq_, &mid, cardTopic_.c_str(), static_cast<int>(message.size()),
                                         message.data(), kQos, false);
        rc != MOSQ_ERR_SUCCESS) {
      // The connection's end (a broker that closed it: Broken pipe) is one
      // line for the connection, not one for each card in flight.
      if (EndsTheConnection(rc)) {
        HandleLoopError(rc, errno, false, 0, nowNs);
        return;
      }
      say_("cannot send card " + std::to_string(seq) + " to the MQTT broker " + Broker() + ": " +
           mosquitto_strerror(rc) + "; it waits in the spool");
      handedUpTo_ = seq;
      continue;
    }
    if (inFlight_.empty()) ackWaitSinceNs_ = nowNs;
    inFlight_[mid] = {seq, nowNs};
    handedUpTo_ = seq;
    cardSentHere_ = true;
  }
}

void MqttPublisher::Run() {
  nextAttemptNs_ = Now();
  bool offlineSent = false;
  int64_t offlineEndNs = 0;
  while (!failed_) {
    bool stop = false;
    bool present = true;
    std::string presentCard;
    int64_t drainEndNs = 0;
    size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop = stop_;
      present = present_;
      presentCard = presentCard_;
      drainEndNs = drainEndNs_;
      waiting = spool_.Size();
    }
    int64_t now = Now();
    if (stop) {
      if (!connected_) break;
      if (!offlineSent && (waiting == 0 || now >= drainEndNs)) {
        if (!presenceSent_ || !presenceSent_->empty()) PublishRetained(presentTopic_, "", nullptr);
        offlineMid_ = -1;
        offlineAcked_ = false;
        PublishRetained(statusTopic_, "offline", &offlineMid_);
        offlineSent = true;
        offlineEndNs = now + kOfflineAckLimitNs;
      } else if (offlineSent && (offlineAcked_ || now >= offlineEndNs)) {
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i) mosquitto_loop_write(mosq_, 1);
        break;
      }
    }
    if (!stop && !connected_ && !connecting_ && now >= nextAttemptNs_) StartAttempt(now);
    if (failed_) break;
    if (connecting_ && now - attemptStartedNs_ > kAttemptLimitNs)
      LoseConnection(settings_.url.tls && tcpConnected_ && !tls_->HandshakeDone()
                         ? "no answer in 10 s to the TLS handshake"
                         : "no answer in 10 s",
                     now);
    if (connected_) CheckConnection(now);
    if (settings_.healthMs > 0 && now - periodStartNs_ >= settings_.healthMs * kNsPerMs) EndHealthPeriod(now);
    if (connected_ && !offlineSent) {
      PublishStates(present, presentCard);
      PublishDiscovery(now);
      if (healthWanted_) PublishHealth();
      PublishWaiting(now);
    }

    const bool online = connected_ || connecting_;
    // Over TLS, from the TCP connect's end to the CONNACK, the socket is
    // writable all along while the handshake waits for the broker's
    // answers: waited on for writing, as libmosquitto's own loop does, it
    // would keep a core busy until they come.
    const bool handshaking = settings_.url.tls && connecting_ && tcpConnected_;
    pollfd fds[] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    if (online) {
      fds[1].fd = mosquitto_socket(mosq_);
      const bool wantWrite = (connecting_ && !tcpConnected_) || (!handshaking && mosquitto_want_write(mosq_));
      fds[1].events = static_cast<short>(POLLIN | POLLRDHUP | (wantWrite ? POLLOUT : 0));
    }
    // Until the next thing due: an attempt, a connection's counting as
    // held, the acknowledgements' wait running out.
    int64_t waitNs = kNsPerSecond;
    if (!online && !stop) waitNs = std::min(waitNs, nextAttemptNs_ - now);
    if (connected_ && !held_) waitNs = std::min(waitNs, connectedAtNs_ + kHeldNs - now);
    if (connected_ && !inFlight_.empty() && !stallSaid_)
      waitNs = std::min(waitNs, ackWaitSinceNs_ + settings_.ackStallMs * kNsPerMs - now);
    if (connected_ && discoveryWanted_ && discoveryUnacked_ == 0)
      waitNs = std::min(waitNs, discoveryPublishedNs_ + kDiscoveryAgainNs - now);
    if (settings_.healthMs > 0) waitNs = std::min(waitNs, periodStartNs_ + settings_.healthMs * kNsPerMs - now);
    if (stop) waitNs = std::min<int64_t>(waitNs, 20 * kNsPerMs);
    waitNs = std::max<int64_t>(0, waitNs);
    const timespec wait{static_cast<time_t>(waitNs / kNsPerSecond), static_cast<long>(waitNs % kNsPerSecond)};
    if (ppoll(fds, fds[1].fd >= 0 ? 2 : 1, &wait, nullptr) < 0 && errno != EINTR) {
      Fail(std::string("the MQTT thread cannot wait: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    }
    if (!online || fds[1].fd < 0) continue;

    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    const bool peerClosed = (fds[1].revents & (POLLRDHUP | POLLHUP)) != 0;
    if (connecting_ && !tcpConnected_ && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The TCP connect has ended; how, only the socket's error says. A
      // connect refused is an attempt that failed: handed on, it would
      // wake this loop at once again and again until the attempt's limit.
      if (const int error = ConnectError(fds[1].fd, connectErrno_); error == ECONNRESET && settings_.url.tls) {
        HandleLoopError(MOSQ_ERR_CONN_LOST, error, peerClosed, error, Now());
        continue;
      } else if (error != 0) {
        LoseConnection(error > 0 ? std::strerror(error) : "the TCP connect failed", Now());
        continue;
      }
      tcpConnected_ = true;
    }
    if (settings_.url.tls && connecting_ && tcpConnected_) {
      // libmosquitto moves its TLS handshake on from its read step, as its
      // own loop does once the socket is writable: at the TCP connect's end,
      // at each answer and at a wait's end (in case it wanted to write);
      // what the handshake's end lets go, the CONNECT, is written after it.
      rc = mosquitto_loop_read(mosq_, 100);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_write(mosq_, 100);
      const int stepErrno = errno;
      // A broker that reset or closed the connection in the handshake:
      // libmosquitto 2.0.11 takes OpenSSL's system-call error for a wait,
      // and the dead socket would wake this loop at once again and again.
      if (rc == MOSQ_ERR_SUCCESS && connecting_ && !tls_->HandshakeDone() &&
          (fds[1].revents & (POLLERR | POLLHUP | POLLRDHUP))) {
        HandleLoopError(MOSQ_ERR_CONN_LOST, stepErrno, peerClosed, SocketError(fds[1].fd), Now());
        continue;
      }
    } else {
      if (fds[1].revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 100);
      if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 100);
    }
    if (rc == MOSQ_ERR_SUCCESS && connected_) rc = mosquitto_loop_misc(mosq_);
    const int savedErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) HandleLoopError(rc, savedErrno, peerClosed, 0, Now());
  }
}

void MqttPublisher::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    publisher.refusal_ = rc;
    return;
  }
  publisher.connected_ = true;
  publisher.connecting_ = false;
  publisher.held_ = false;
  publisher.connectedAtNs_ = Now();
  publisher.statusSent_.clear();
  publisher.presenceSent_.reset();
  publisher.healthWanted_ = true;
  ++publisher.connections_;
  publisher.cardSentHere_ = publisher.cardAckedHere_ = false;
  publisher.subscribedHere_ = publisher.subscriptionAcked_ = false;
  if (publisher.settings_.discovery) {
    if (publisher.connectedAtNs_ >= publisher.subscribeAgainNs_)
      publisher.subscribedHere_ =
          mosquitto_subscribe(mosq, nullptr, publisher.discoveryStatusTopic_.c_str(), kQos) == MOSQ_ERR_SUCCESS;
    // Every connection has it at once: the client is new, nothing of it in flight.
    publisher.discoveryWanted_ = true;
    publisher.discoveryUnacked_ = 0;
    for (int& mid : publisher.discoveryMids_) mid = -1;
    publisher.discoveryPublishedNs_ = publisher.connectedAtNs_ - kDiscoveryAgainNs;
  }
}

void MqttPublisher::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  static_cast<MqttPublisher*>(self)->subscriptionAcked_ = true;
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (mid == publisher.offlineMid_) {
    publisher.offlineAcked_ = true;
    return;
  }
  if (std::find(publisher.discoveryMids_.begin(), publisher.discoveryMids_.end(), mid) !=
      publisher.discoveryMids_.end()) {
    if (publisher.discoveryUnacked_ > 0) --publisher.discoveryUnacked_;
    return;
  }
  const auto card = publisher.inFlight_.find(mid);
  if (card == publisher.inFlight_.end()) return;
  const uint64_t seq = card->second.seq;
  publisher.inFlight_.erase(card);
  publisher.ackWaitSinceNs_ = Now();
  publisher.cardAckedHere_ = true;
  publisher.closedAfterCards_ = 0;
  publisher.refusalSaid_ = false;
  if (publisher.stallSaid_) publisher.say_("the MQTT broker " + publisher.Broker() + " acknowledges cards again");
  publisher.stallSaid_ = false;
  CardSpool::Removal removal;
  {
    std::lock_guard<std::mutex> lock(publisher.mutex_);
    removal = publisher.spool_.Forget(seq);
    if (publisher.spoolFullSaid_ && publisher.spool_.Size() < publisher.spool_.Limit()) {
      publisher.say_(std::to_string(publisher.spool_.Dropped() - publisher.droppedBefore_) +
                     " cards were dropped from the full spool " + publisher.spool_.Directory());
      publisher.droppedBefore_ = publisher.spool_.Dropped();
      publisher.spoolFullSaid_ = false;
    }
  }
  // The files change outside the lock, which the reading thread waits on to
  // put the next card into the spool.
  publisher.spool_.Tidy(removal);
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (message->topic == nullptr || publisher.discoveryStatusTopic_ != message->topic) return;
  const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  if (payload == "online") publisher.discoveryWanted_ = true;
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (level == MOSQ_LOG_ERR && publisher.tls_) publisher.tls_->NoteLibraryLog(text);
}

}  // namespace shell
