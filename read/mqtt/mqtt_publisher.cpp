#include "read/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "read/mqtt/mqtt_messages.h"
#include "transponder/monotonic_clock.h"

namespace shell {

namespace {

using transponder::kNsPerMs;
using transponder::kNsPerSecond;
constexpr int kKeepAliveSeconds = 30;
constexpr int kLongestBackoffSeconds = 30;
// A broker that takes the connection but never answers it is given up on,
// so a lost route does not hold the attempts for the kernel's two minutes.
constexpr int64_t kAttemptLimitNs = 10 * kNsPerSecond;
// Cards handed to libmosquitto and not acknowledged yet, at most: the rest
// wait in the spool, so a long outage costs disk, not memory.
constexpr size_t kInFlightLimit = 20;
constexpr int64_t kOfflineAckLimitNs = 1 * kNsPerSecond;
constexpr int kQos = 1;

int64_t Now() { return transponder::MonotonicNs(); }

// Why a connection failed, for the line that says it has gone.
std::string LoopFailure(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) return std::strerror(savedErrno);
  if (rc == MOSQ_ERR_CONN_LOST) return "the connection was closed";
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

}  // namespace

MqttPublisher::MqttPublisher(CardSpool& spool, Say say) : spool_(spool), say_(std::move(say)) {}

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
  cardTopic_ = settings.base + "/card";
  statusTopic_ = settings.base + "/status";
  if (settings.discovery) {
    discoveryTopic_ = settings.discoveryPrefix + "/tag/" + settings.name + "/config";
    discoveryStatusTopic_ = settings.discoveryPrefix + "/status";
  }
  if (!settings.caFile.empty() && access(settings.caFile.c_str(), R_OK) != 0) {
    error = "cannot read the CA certificate " + settings.caFile + ": " + std::strerror(errno);
    return -1;
  }
  mosquitto_lib_init();
  mosq_ = mosquitto_new(("norq-read-" + settings.name).c_str(), false, this);
  if (mosq_ == nullptr) {
    mosquitto_lib_cleanup();
    error = std::string("cannot set up the MQTT client: ") + std::strerror(errno);
    return -1;
  }
  Configure();
  if (settings.url.tls && !settings.caFile.empty() &&
      mosquitto_tls_set(mosq_, settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
    error = "cannot use " + settings.caFile + " as the CA certificate";
    return -1;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    error = std::string("cannot make the MQTT thread's wake-up: ") + std::strerror(errno);
    return -1;
  }
  thread_ = std::thread([this] { Run(); });
  return 0;
}

// What every connection starts from; again after reinitialising, which
// forgets all of it.
void MqttPublisher::Configure() {
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!settings_.url.user.empty())
    mosquitto_username_pw_set(mosq_, settings_.url.user.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  mosquitto_will_set(mosq_, statusTopic_.c_str(), 7, "offline", kQos, true);
  if (settings_.url.tls) {
    // The system's store; a libmosquitto before 2.0 knows no such option,
    // and gets the store's folder instead.
    if (settings_.caFile.empty()) {
      if (mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1) != MOSQ_ERR_SUCCESS)
        mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    } else {
      mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_log_callback_set(mosq_, OnLog);
}

void MqttPublisher::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MqttPublisher::Send(const std::string& jsonLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string message;
  if (CardMessage(jsonLine, settings_.name, spool_.NextSeq(), message) != 0) return;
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

void MqttPublisher::SetReaderPresent(bool present) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
  }
  Wake();
}

void MqttPublisher::Stop(int drainMs) {
  if (!thread_.joinable()) return;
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
}

void MqttPublisher::Fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = reason;
  }
  connected_ = connecting_ = false;
  failed_ = true;
}

// A certificate that does not verify, or a broker that speaks no TLS there:
// trying again would not change it.
void MqttPublisher::FailTls() {
  Fail("the MQTT broker " + Broker() + " cannot be trusted" + (lastTlsError_.empty() ? "" : ": " + lastTlsError_) +
       (settings_.caFile.empty() ? " (checked against the system's CA certificates; --mqtt-ca FILE names another)"
                                 : " (checked against " + settings_.caFile + ")"));
}

void MqttPublisher::StartAttempt(int64_t nowNs) {
  // A fresh client for every attempt: what libmosquitto still held of the
  // last connection would be sent again beside the spool's own copies.
  if (attemptStartedNs_ != 0) {
    mosquitto_reinitialise(mosq_, ("norq-read-" + settings_.name).c_str(), false, this);
    Configure();
  }
  attemptStartedNs_ = nowNs;
  refusal_ = 0;
  lastTlsError_.clear();
  errno = 0;
  const int rc = mosquitto_connect_async(mosq_, settings_.url.host.c_str(), settings_.url.port, kKeepAliveSeconds);
  if (rc == MOSQ_ERR_SUCCESS) {
    connecting_ = true;
    tcpConnected_ = false;
    return;
  }
  if (rc == MOSQ_ERR_TLS) {
    FailTls();
    return;
  }
  LoseConnection(rc == MOSQ_ERR_ERRNO && errno != 0 ? std::strerror(errno) : mosquitto_strerror(rc), nowNs);
}

void MqttPublisher::LoseConnection(const std::string& reason, int64_t nowNs) {
  const bool wasConnected = connected_;
  connected_ = connecting_ = false;
  inFlight_.clear();
  handedUpTo_ = 0;
  statusSent_.clear();
  if (!goneSaid_) {
    const std::string retry =
        "; trying again after 1 s, the wait growing to 30 s, the cards kept in " + spool_.Directory();
    say_(wasConnected ? "the MQTT broker " + Broker() + " has gone (" + reason + ")" + retry
                      : "cannot reach the MQTT broker " + Broker() + " (" + reason + ")" + retry);
    goneSaid_ = true;
  }
  nextAttemptNs_ = nowNs + backoffSeconds_ * kNsPerSecond;
  backoffSeconds_ = std::min(kLongestBackoffSeconds, backoffSeconds_ * 2);
}

void MqttPublisher::PublishStatus(const std::string& status, bool wantAck) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, statusTopic_.c_str(), static_cast<int>(status.size()), status.data(), kQos,
                        true) != MOSQ_ERR_SUCCESS)
    return;
  statusSent_ = status;
  if (wantAck) {
    offlineMid_ = mid;
    offlineAcked_ = false;
  }
}

void MqttPublisher::PublishWaiting() {
  while (inFlight_.size() < kInFlightLimit) {
    uint64_t seq = 0;
    std::string payload;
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
    }
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, cardTopic_.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                          false) != MOSQ_ERR_SUCCESS)
      return;
    inFlight_[mid] = seq;
    handedUpTo_ = seq;
  }
}

void MqttPublisher::Run() {
  nextAttemptNs_ = Now();
  bool offlineSent = false;
  int64_t offlineEndNs = 0;
  while (!failed_) {
    bool stop = false;
    bool present = true;
    int64_t drainEndNs = 0;
    size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop = stop_;
      present = present_;
      drainEndNs = drainEndNs_;
      waiting = spool_.Size();
    }
    int64_t now = Now();
    if (stop) {
      if (!connected_) break;
      if (!offlineSent && (waiting == 0 || now >= drainEndNs)) {
        PublishStatus("offline", true);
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
    if (connecting_ && now - attemptStartedNs_ > kAttemptLimitNs) LoseConnection("no answer in 10 s", now);
    if (connected_ && !offlineSent) {
      const std::string status = present ? "online" : "gone";
      if (status != statusSent_) PublishStatus(status, false);
      if (discoveryWanted_) {
        const std::string config = TagScannerConfig(cardTopic_, settings_.name, settings_.version);
        if (mosquitto_publish(mosq_, nullptr, discoveryTopic_.c_str(), static_cast<int>(config.size()), config.data(),
                              kQos, true) == MOSQ_ERR_SUCCESS)
          discoveryWanted_ = false;
      }
      PublishWaiting();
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
      fds[1].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
    }
    int64_t waitNs = kNsPerSecond;
    if (!online && !stop) waitNs = std::min(waitNs, std::max<int64_t>(0, nextAttemptNs_ - now));
    if (stop) waitNs = std::min<int64_t>(waitNs, 20 * kNsPerMs);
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
    if (connecting_ && !tcpConnected_ && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) tcpConnected_ = true;
    if (settings_.url.tls && connecting_ && tcpConnected_) {
      // libmosquitto moves its TLS handshake on from its read step, as its
      // own loop does once the socket is writable: at the TCP connect's end,
      // at each answer and at a wait's end (in case it wanted to write);
      // what the handshake's end lets go, the CONNECT, is written after it.
      rc = mosquitto_loop_read(mosq_, 100);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_write(mosq_, 100);
    } else {
      if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 100);
      if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 100);
    }
    if (rc == MOSQ_ERR_SUCCESS && connected_) rc = mosquitto_loop_misc(mosq_);
    const int savedErrno = errno;
    if (rc == MOSQ_ERR_SUCCESS) continue;
    now = Now();
    if (rc == MOSQ_ERR_TLS) {
      FailTls();
    } else if (rc == MOSQ_ERR_CONN_REFUSED && refusal_ != 3) {
      const std::string refused =
          "the MQTT broker " + Broker() + " refused the connection: " + mosquitto_connack_string(refusal_);
      Fail(refusal_ == 4 || refusal_ == 5 ? refused + CredentialsGiven(settings_) : refused);
    } else if (rc == MOSQ_ERR_CONN_REFUSED) {
      LoseConnection(mosquitto_connack_string(refusal_), now);
    } else {
      LoseConnection(LoopFailure(rc, savedErrno), now);
    }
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
  publisher.backoffSeconds_ = 1;
  publisher.statusSent_.clear();
  if (publisher.goneSaid_) {
    publisher.say_("the MQTT broker " + publisher.Broker() + " is reached again");
    publisher.goneSaid_ = false;
  }
  if (publisher.settings_.discovery) {
    mosquitto_subscribe(mosq, nullptr, publisher.discoveryStatusTopic_.c_str(), kQos);
    publisher.discoveryWanted_ = true;
  }
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (mid == publisher.offlineMid_) {
    publisher.offlineAcked_ = true;
    return;
  }
  const auto card = publisher.inFlight_.find(mid);
  if (card == publisher.inFlight_.end()) return;
  const uint64_t seq = card->second;
  publisher.inFlight_.erase(card);
  std::lock_guard<std::mutex> lock(publisher.mutex_);
  publisher.spool_.Remove(seq);
  if (publisher.spoolFullSaid_ && publisher.spool_.Size() < publisher.spool_.Limit()) {
    publisher.say_(std::to_string(publisher.spool_.Dropped() - publisher.droppedBefore_) +
                   " cards were dropped from the full spool " + publisher.spool_.Directory());
    publisher.droppedBefore_ = publisher.spool_.Dropped();
    publisher.spoolFullSaid_ = false;
  }
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  if (message->topic == nullptr || publisher.discoveryStatusTopic_ != message->topic) return;
  const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  if (payload == "online") publisher.discoveryWanted_ = true;
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto& publisher = *static_cast<MqttPublisher*>(self);
  // OpenSSL's reason for a failed handshake comes only this way.
  if (level == MOSQ_LOG_ERR && text != nullptr && std::strstr(text, "OpenSSL Error") != nullptr &&
      publisher.lastTlsError_.empty()) {
    const char* reason = std::strstr(text, "]: ");
    publisher.lastTlsError_ = reason != nullptr ? reason + 3 : text;
  }
}

}  // namespace shell
