// The publisher against a broker of the test's own that speaks just enough
// MQTT 3.1.1 to misbehave as real ones do now and then: one that never
// acknowledges, one that drops the connection with cards in flight, one
// that closes every connection right after accepting it, one that stops
// answering altogether, one that closes the connection at every card; and
// what the card on the reader becomes, and the reader's health.

#include "read/mqtt/mqtt_publisher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "linekit/line_clock.h"
#include "linekit/local_socket.h"
#include "linekit/temp_dir.h"
#include "linekit/time_stamp.h"
#include "read/mqtt/mqtt_messages.h"

using linekit::MonotonicMs;
using linekit::SleepMs;
using linekit::TempDir;

namespace {

// What the broker does; changed by the test while it runs.
struct Behaviour {
  bool acknowledge = true;         // PUBACK and SUBACK
  bool answerPings = true;         // PINGRESP
  bool closeAfterConnack = false;  // accepts the connection, then closes it
  bool closeAtCard = false;        // closes the connection when a card comes
  bool closeAtSubscribe = false;   // closes the connection at a SUBSCRIBE
  int onlineFlood = 0;             // then sends "online" on homeassistant/status this often
  // A moment after the client's first bytes (a TLS handshake's, say), as
  // its answer would come: closes the connection, or resets it.
  bool closeAtFirstBytes = false;
  bool resetAtFirstBytes = false;
};

struct Received {
  int connection;  // 1 for the first
  std::string topic;
  std::string payload;
  bool retain;
};

// One client at a time on a free local port; every PUBLISH kept.
class FakeBroker {
 public:
  ~FakeBroker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }

  int Start() {
    listen_ = linekit::ListenOnLoopback(4, port_);
    if (listen_ < 0) return -1;
    thread_ = std::thread([this] { Run(); });
    return 0;
  }
  int Port() const { return port_; }

  void Set(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = behaviour;
  }
  // Ends the connection there is, as a broker that goes does.
  void Drop() { drop_ = true; }

  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Those on topic, of connection (0: any).
  std::vector<Received> On(const std::string& topic, int connection = 0) {
    std::vector<Received> found;
    for (const Received& message : Messages())
      if (message.topic == topic && (connection == 0 || message.connection == connection)) found.push_back(message);
    return found;
  }
  // The connection of each SUBSCRIBE.
  std::vector<int> Subscribes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribes_;
  }
  // When each connection came, ms on MonotonicMs's clock.
  std::vector<double> ConnectTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectTimes_;
  }

 private:
  Behaviour Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return behaviour_;
  }

  void Run() {
    while (!stop_) {
      const int client = linekit::AcceptWithin(listen_, 20);
      if (client < 0) continue;
      int connection = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connectTimes_.push_back(MonotonicMs());
        connection = static_cast<int>(connectTimes_.size());
      }
      drop_ = false;
      Serve(client, connection);
      close(client);
    }
  }

  // Packets until the client goes, the behaviour closes, or Drop.
  void Serve(int client, int connection) {
    std::string in;
    while (!stop_ && !drop_) {
      pollfd ready{client, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      const Behaviour behaviour = Now();
      if (behaviour.closeAtFirstBytes || behaviour.resetAtFirstBytes) SleepMs(200);
      if (behaviour.resetAtFirstBytes) {
        const linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      if (behaviour.closeAtFirstBytes || behaviour.resetAtFirstBytes) return;
      in.append(buffer, static_cast<size_t>(n));
      for (;;) {
        // Fixed header: type and flags, then the remaining length in 7-bit groups.
        size_t at = 1;
        size_t length = 0;
        for (int shift = 0; at < in.size(); shift += 7) {
          const auto byte = static_cast<unsigned char>(in[at++]);
          length |= static_cast<size_t>(byte & 0x7f) << shift;
          if (!(byte & 0x80)) break;
        }
        if (in.size() < 2 || at + length > in.size()) break;
        const auto type = static_cast<unsigned char>(in[0]);
        const std::string body = in.substr(at, length);
        in.erase(0, at + length);
        if (!Answer(client, connection, type, body)) return;
      }
    }
  }

  // false: the connection is to be closed.
  bool Answer(int client, int connection, unsigned char type, const std::string& body) {
    const Behaviour behaviour = Now();
    const auto send = [client](std::string bytes) {
      return write(client, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    switch (type >> 4) {
      case 1:  // CONNECT
        return send(std::string("\x20\x02\x00\x00", 4)) && !behaviour.closeAfterConnack;
      case 3: {  // PUBLISH
        const size_t topicLength = static_cast<unsigned char>(body[0]) * 256 + static_cast<unsigned char>(body[1]);
        const std::string topic = body.substr(2, topicLength);
        const int qos = (type >> 1) & 3;
        const std::string id = qos > 0 ? body.substr(2 + topicLength, 2) : std::string();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back({connection, topic, body.substr(2 + topicLength + id.size()), (type & 1) != 0});
        }
        const bool card = topic.size() > 5 && topic.compare(topic.size() - 5, 5, "/card") == 0;
        if (card && behaviour.closeAtCard) return false;
        return qos == 0 || !behaviour.acknowledge || send(std::string("\x40\x02", 2) + id);
      }
      case 8:  // SUBSCRIBE
      {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribes_.push_back(connection);
      }
        if (behaviour.closeAtSubscribe) return false;
        if (behaviour.acknowledge && !send(std::string("\x90\x03", 2) + body.substr(0, 2) + std::string(1, '\x01')))
          return false;
        return SendOnlineFlood(client, behaviour.onlineFlood);
      case 12:  // PINGREQ
        return !behaviour.answerPings || send(std::string("\xd0\x00", 2));
      case 14:  // DISCONNECT
        return false;
      default:
        return true;
    }
  }

  // Home Assistant's status topic gone mad: count messages "online", at QoS 0.
  static bool SendOnlineFlood(int client, int count) {
    const std::string topic = "homeassistant/status";
    const std::string body = std::string(1, '\0') + static_cast<char>(topic.size()) + topic + "online";
    const std::string one = std::string(1, '\x30') + static_cast<char>(body.size()) + body;
    std::string flood;
    for (int i = 0; i < count; ++i) flood += one;
    for (size_t at = 0; at < flood.size();) {
      const ssize_t n = write(client, flood.data() + at, flood.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<Received> messages_;
  std::vector<double> connectTimes_;
  std::vector<int> subscribes_;
  std::thread thread_;
};

// "2026-12-21T09:15:30.123+00:00" for a moment on the real-time clock.
std::string StampAt(int64_t epochMs) {
  const time_t seconds = static_cast<time_t>(epochMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(epochMs % 1000));
  return stamp;
}

// A publisher on a spool of its own, to the fake broker; its lines kept.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(broker_.Start(), 0);
    std::string error;
    ASSERT_EQ(spool_.Open(work_.Path() + "/spool", shell::CardSpool::kDefaultLimit, shell::IsCardMessage, error), 0)
        << error;
    settings_.url.host = "127.0.0.1";
    settings_.url.port = broker_.Port();
    settings_.name = "door1";
    settings_.base = "site/door1";
    settings_.version = "1.0";
  }

  void StartPublisher() {
    std::string error;
    ASSERT_EQ(publisher_.Start(settings_, error), 0) << error;
  }

  // The --json line of card number n.
  static std::string CardLine(int n) {
    char data[16];
    std::snprintf(data, sizeof data, "%02X %02X %02X %02X %02X", n, n, n, n, n);
    return std::string("{\"time\": \"2026-12-21T10:15:30.123+01:00\", \"data\": \"") + data +
           "\", \"status\": \"Daten OK\", \"port\": null, \"device\": \"/dev/ttyUSB0\"}";
  }

  std::vector<std::string> Said() {
    std::lock_guard<std::mutex> lock(saidMutex_);
    return said_;
  }
  // How many lines said hold text.
  size_t SaidWith(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : Said())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  std::string AllSaid() {
    std::string all;
    for (const std::string& line : Said()) all += line + "\n";
    return all;
  }

  // Waits until done() or timeoutMs have passed; done() as last seen.
  static bool Await(const std::function<bool()>& done, double timeoutMs) {
    const double giveUp = MonotonicMs() + timeoutMs;
    while (!done() && MonotonicMs() < giveUp) SleepMs(10);
    return done();
  }

  // The cards waiting in the spool, as its files say. The spool itself is
  // the publisher's while its thread runs, guarded by a lock of its own, so
  // the test counts what is on disk rather than reading it beside the thread.
  size_t CardsInSpool() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work_.Path() + "/spool"))
      if (entry.path().extension() == ".card") ++count;
    return count;
  }

  static uint64_t Seq(const Received& message) {
    const nlohmann::json card = nlohmann::json::parse(message.payload, nullptr, false);
    return card.is_object() ? card.value("seq", uint64_t{0}) : 0;
  }

  FakeBroker broker_;
  TempDir work_;
  shell::CardSpool spool_;
  shell::MqttSettings settings_;
  std::mutex saidMutex_;
  std::vector<std::string> said_;
  // Declared last: it goes first, its thread with it.
  shell::MqttPublisher publisher_{spool_,
                                  [this](const std::string& line) {
                                    std::lock_guard<std::mutex> lock(saidMutex_);
                                    said_.push_back(line);
                                  },
                                  [](const timespec& at) { return StampAt(at.tv_sec * 1000 + at.tv_nsec / 1000000); }};
};

constexpr const char* kCardTopic = "site/door1/card";

// Thirty cards to a broker that takes them but never acknowledges: twenty
// go, the rest wait in the spool, and the wait is said once. The broker
// drops the connection with those twenty in flight and acknowledges from
// then on: on the next connection every card goes, from the oldest, in
// order, once each, and the spool is empty.
TEST_F(PublisherTest, CardsInFlightAreBoundedAndSentAgainFromTheOldestAfterADrop) {
  broker_.Set({.acknowledge = false});
  settings_.ackStallMs = 1500;
  StartPublisher();
  for (int n = 1; n <= 30; ++n) publisher_.Send(CardLine(n));
  ASSERT_TRUE(Await([&] { return broker_.On(kCardTopic).size() >= 20; }, 10000))
      << AllSaid() << broker_.Messages().size() << " messages, " << broker_.On(kCardTopic).size() << " cards";
  SleepMs(1000);  // time for more to go, if they were to
  const std::vector<Received> firstRound = broker_.On(kCardTopic, 1);
  ASSERT_EQ(firstRound.size(), 20u) << "cards in flight at once";
  for (size_t i = 0; i < firstRound.size(); ++i) EXPECT_EQ(Seq(firstRound[i]), i + 1);
  EXPECT_EQ(CardsInSpool(), 30u);
  ASSERT_TRUE(Await([&] { return SaidWith("has acknowledged none of the 20 cards sent to it for 1.5 s") == 1; }, 5000))
      << AllSaid();

  broker_.Set({});
  broker_.Drop();
  ASSERT_TRUE(Await([&] { return broker_.On(kCardTopic, 2).size() >= 30; }, 10000)) << AllSaid();
  const std::vector<Received> secondRound = broker_.On(kCardTopic, 2);
  ASSERT_EQ(secondRound.size(), 30u);
  for (size_t i = 0; i < secondRound.size(); ++i) EXPECT_EQ(Seq(secondRound[i]), i + 1) << "card " << i;
  EXPECT_TRUE(Await([&] { return CardsInSpool() == 0; }, 5000)) << CardsInSpool() << " cards left";
  EXPECT_EQ(SaidWith("has acknowledged none"), 1u) << AllSaid();
}

// A broker that accepts every connection and closes it at once, with cards
// waiting: each attempt waits twice as long as the one before, one line
// says it has gone, whatever was in flight, none says it is back. Once a
// connection holds, that is said, and a drop after it is tried again after 1 s.
TEST_F(PublisherTest, BackOffGrowsUntilAConnectionHoldsAndStartsAgainAfter) {
  broker_.Set({.closeAfterConnack = true});
  StartPublisher();
  for (int n = 1; n <= 5; ++n) publisher_.Send(CardLine(n));
  ASSERT_TRUE(Await([&] { return broker_.ConnectTimes().size() >= 4; }, 12000)) << AllSaid();
  std::vector<double> times = broker_.ConnectTimes();
  // 1, 2 and 4 s; the scheduling of a busy machine only adds to them.
  for (size_t i = 1; i < 4; ++i) {
    const double gapMs = times[i] - times[i - 1];
    const double expectedMs = 1000.0 * (1 << (i - 1));
    EXPECT_GE(gapMs, expectedMs - 100) << "attempt " << i + 1;
    EXPECT_LT(gapMs, expectedMs + 900) << "attempt " << i + 1;
  }
  EXPECT_EQ(SaidWith("has gone"), 1u) << AllSaid();
  EXPECT_EQ(SaidWith("cannot send card"), 0u) << "a line for each card in flight:\n" << AllSaid();
  EXPECT_EQ(SaidWith("is reached again"), 0u) << AllSaid();

  broker_.Set({});
  ASSERT_TRUE(Await([&] { return SaidWith("is reached again") == 1; }, 20000)) << AllSaid();
  const size_t heldConnection = broker_.ConnectTimes().size();
  broker_.Drop();
  ASSERT_TRUE(Await([&] { return broker_.ConnectTimes().size() > heldConnection; }, 10000)) << AllSaid();
  times = broker_.ConnectTimes();
  EXPECT_LT(times[heldConnection] - times[heldConnection - 1], 5000 + 1900.0)
      << "held for 5 s, then tried again after 1 s";
  EXPECT_EQ(SaidWith("has gone"), 2u) << AllSaid();
}

// mqtts:// to a broker that goes during the TLS handshake, closing the
// connection (a broker that restarts, one at its limit of connections) or
// resetting it: said once with that reason and tried again, 1 s later and
// 2 s after that; never a configuration error.
TEST_F(PublisherTest, ABrokerThatEndsTheTlsHandshakeIsTriedAgain) {
  const struct {
    Behaviour behaviour;
    std::string said;
  } cases[] = {
      {{.closeAtFirstBytes = true}, "(the connection was closed during the TLS handshake)"},
      {{.resetAtFirstBytes = true}, "(the connection was reset during the TLS handshake)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    FakeBroker broker;
    ASSERT_EQ(broker.Start(), 0);
    broker.Set(c.behaviour);
    TempDir work;
    shell::CardSpool spool;
    std::string error;
    ASSERT_EQ(spool.Open(work.Path() + "/spool", shell::CardSpool::kDefaultLimit, shell::IsCardMessage, error), 0);
    std::vector<std::string> said;
    std::mutex saidMutex;
    shell::MqttPublisher publisher(spool, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(saidMutex);
      said.push_back(line);
    });
    shell::MqttSettings settings = settings_;
    settings.url.tls = true;  // against the system's CA certificates: it never gets that far
    settings.url.port = broker.Port();
    ASSERT_EQ(publisher.Start(settings, error), 0) << error;
    publisher.Send(CardLine(1));
    ASSERT_TRUE(Await([&] { return broker.ConnectTimes().size() >= 3; }, 8000));
    const std::vector<double> times = broker.ConnectTimes();
    EXPECT_GE(times[1] - times[0], 900.0);
    EXPECT_GE(times[2] - times[1], 1900.0);
    EXPECT_FALSE(publisher.Failed()) << publisher.Failure();
    publisher.Stop(0);
    std::lock_guard<std::mutex> lock(saidMutex);
    ASSERT_GE(said.size(), 1u);
    EXPECT_NE(said[0].find("cannot reach the MQTT broker 127.0.0.1:" + std::to_string(broker.Port()) + " " + c.said),
              std::string::npos)
        << said[0];
    // And at the end, the card that waits.
    EXPECT_EQ(said.size(), 2u) << said.back();
    EXPECT_EQ(spool.Size(), 1u);
  }
}

// A broker that stops answering, ping or card, is noticed within the
// keepalive, and said so.
TEST_F(PublisherTest, ALinkThatStopsAnsweringIsNoticedWithinTheKeepAlive) {
  settings_.keepAliveSeconds = 10;
  StartPublisher();
  ASSERT_TRUE(Await([&] { return !broker_.On("site/door1/status").empty(); }, 5000)) << AllSaid();
  broker_.Set({.acknowledge = false, .answerPings = false});
  const double silent = MonotonicMs();
  publisher_.Send(CardLine(1));
  ASSERT_TRUE(Await([&] { return SaidWith("has gone") == 1; }, 14000)) << AllSaid();
  const double noticedAfterMs = MonotonicMs() - silent;
  EXPECT_LT(noticedAfterMs, 11500.0);
  EXPECT_EQ(SaidWith("no answer within 10 s"), 1u) << AllSaid();
}

// A broker that closes the connection whenever a card comes, as one does
// whose rules refuse the topic: one line says so, however often it goes on.
TEST_F(PublisherTest, ABrokerThatClosesAtEveryCardIsSaidToRefuseTheTopic) {
  broker_.Set({.closeAtCard = true});
  StartPublisher();
  publisher_.Send(CardLine(1));
  ASSERT_TRUE(Await([&] { return broker_.ConnectTimes().size() >= 4; }, 15000)) << AllSaid();
  EXPECT_EQ(SaidWith("it may refuse that topic"), 1u) << AllSaid();
  EXPECT_NE(AllSaid().find("after cards were sent to site/door1/card, 3 times in a row"), std::string::npos)
      << AllSaid();
  EXPECT_EQ(CardsInSpool(), 1u);
}

// A broker that closes the connection at the subscription to Home
// Assistant's status, as a RabbitMQ node does whose queue for it lives on a
// node that is down: the next connection goes without it, the cards with it.
TEST_F(PublisherTest, ASubscriptionTheBrokerClosesForIsLeftOutAndTheCardsGo) {
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  broker_.Set({.closeAtSubscribe = true});
  StartPublisher();
  publisher_.Send(CardLine(1));
  ASSERT_TRUE(Await([&] { return !broker_.On(kCardTopic, 2).empty(); }, 10000)) << AllSaid();
  EXPECT_EQ(broker_.Subscribes(), (std::vector<int>{1})) << "subscribed again on the next connection";
  EXPECT_EQ(Seq(broker_.On(kCardTopic, 2)[0]), 1u);
  EXPECT_FALSE(broker_.On("homeassistant/tag/door1/config", 2).empty()) << "the configuration all the same";
  EXPECT_EQ(SaidWith("closed the connection at the subscription to homeassistant/status"), 1u) << AllSaid();
  EXPECT_EQ(SaidWith("may refuse that topic"), 0u) << AllSaid();
}

// The card on the reader, retained: its message, none when it has left, none
// while the device is away, again on a new connection, none at the end.
TEST_F(PublisherTest, TheCardOnTheReaderIsRetainedUntilItLeaves) {
  StartPublisher();
  const std::string topic = "site/door1/present";
  // None at first, which takes away what an earlier run left.
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 1; }, 5000)) << AllSaid();
  publisher_.SetPresentCard(CardLine(7));
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 2; }, 5000));
  publisher_.SetPresentCard("");
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 3; }, 5000));
  publisher_.SetPresentCard(CardLine(8));
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 4; }, 5000));
  publisher_.SetReaderPresent(false);  // which ends the card's stay
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 5; }, 5000));
  publisher_.SetReaderPresent(true);
  publisher_.SetPresentCard(CardLine(9));
  ASSERT_TRUE(Await([&] { return broker_.On(topic).size() == 6; }, 5000));
  broker_.Drop();
  ASSERT_TRUE(Await([&] { return broker_.On(topic, 2).size() == 1; }, 5000)) << AllSaid();
  publisher_.Stop(1000);

  const auto presentMessage = [](int n) {
    return CardLine(n).substr(0, CardLine(n).size() - 1) + ", \"reader\": \"door1\"}";
  };
  const std::vector<std::string> expected = {
      "", presentMessage(7), "", presentMessage(8), "", presentMessage(9), presentMessage(9), ""};
  const std::vector<Received> presence = broker_.On(topic);
  ASSERT_EQ(presence.size(), expected.size());
  for (size_t i = 0; i < presence.size(); ++i) {
    EXPECT_EQ(presence[i].payload, expected[i]) << "presence " << i;
    EXPECT_TRUE(presence[i].retain) << "presence " << i;
  }
  const std::vector<Received> status = broker_.On("site/door1/status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload, "offline");
  // The device away: "gone", and no card on it.
  bool gone = false;
  for (const Received& message : status) gone = gone || message.payload == "gone";
  EXPECT_TRUE(gone);
}

// The --json line of a card read at epochMs on the real-time clock.
std::string CardLineAt(int64_t epochMs, const std::string& data) {
  return "{\"time\": \"" + StampAt(epochMs) + "\", \"data\": \"" + data +
         "\", \"status\": \"Daten OK\", \"port\": null, \"device\": \"/dev/ttyUSB0\"}";
}

// Cards as scans: never retained, and fresh by when they were read. A card
// of this run by the read clock the reading side gives, whatever its time
// says; a card of an earlier run's spool by its time on the real-time
// clock; neither when its time lies more than a second ahead of that clock.
TEST_F(PublisherTest, ACardIsFreshByWhenItWasReadAndNeverRetained) {
  const int64_t nowMs = static_cast<int64_t>(linekit::RealtimeMs());
  struct Card {
    const char* what;
    std::string line;
    int64_t readAgoMs;  // on the read clock; -1: of an earlier run
    bool fresh;
  };
  const Card cards[] = {
      {"an earlier run's, read 2 s ago", CardLineAt(nowMs - 2000, "01 01 01 01 01"), -1, true},
      {"an earlier run's, read 7 s ago", CardLineAt(nowMs - 7000, "02 02 02 02 02"), -1, false},
      {"an earlier run's, dated 3 s ahead", CardLineAt(nowMs + 3000, "03 03 03 03 03"), -1, false},
      {"read now, dated a day ago (the clock set on since)", CardLineAt(nowMs - 86400000, "04 04 04 04 04"), 0, true},
      {"read 2 s ago", CardLineAt(nowMs, "05 05 05 05 05"), 2000, true},
      {"read 7 s ago, dated now (the clock set back since)", CardLineAt(nowMs, "06 06 06 06 06"), 7000, false},
      {"read now, dated an hour ahead (the clock set back since)", CardLineAt(nowMs + 3600000, "07 07 07 07 07"), 0,
       false},
  };
  for (const Card& card : cards) {
    if (card.readAgoMs >= 0) continue;
    std::string message, error;
    ASSERT_EQ(shell::CardMessage(card.line, "door1", spool_.NextSeq(), message), 0);
    ASSERT_EQ(spool_.Add(message, error), 0) << error;
  }
  StartPublisher();
  for (const Card& card : cards)
    if (card.readAgoMs >= 0) publisher_.Send(card.line, shell::MqttPublisher::ReadClockNs() - card.readAgoMs * 1000000);
  ASSERT_TRUE(Await([&] { return broker_.On(kCardTopic).size() >= std::size(cards); }, 10000)) << AllSaid();
  const std::vector<Received> sent = broker_.On(kCardTopic);
  ASSERT_EQ(sent.size(), std::size(cards));
  // The earlier run's first, as the spool holds them.
  std::vector<const Card*> inOrder;
  for (const Card& card : cards)
    if (card.readAgoMs < 0) inOrder.push_back(&card);
  for (const Card& card : cards)
    if (card.readAgoMs >= 0) inOrder.push_back(&card);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(inOrder[i]->what);
    const nlohmann::json message = nlohmann::json::parse(sent[i].payload, nullptr, false);
    ASSERT_TRUE(message.is_object()) << sent[i].payload;
    EXPECT_EQ(message.value("data", ""), nlohmann::json::parse(inOrder[i]->line).value("data", "?"));
    EXPECT_EQ(message.value("fresh", !inOrder[i]->fresh), inOrder[i]->fresh) << sent[i].payload;
    EXPECT_FALSE(sent[i].retain) << "a card is a scan, not a state";
  }
}

// Home Assistant's status topic says "online" 100 000 times at once: the
// discovery, published at the connection, is published once more, 5 s
// later, and no more. A broker that acknowledges none of it has it
// published once: never again while it waits for a PUBACK.
TEST_F(PublisherTest, DiscoveryIsPublishedAgainAtMostOnceEveryFiveSeconds) {
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  broker_.Set({.onlineFlood = 100000});
  StartPublisher();
  const std::string tagTopic = "homeassistant/tag/door1/config";
  const std::string sensorTopic = "homeassistant/binary_sensor/door1/status/config";
  ASSERT_TRUE(Await([&] { return !broker_.On(tagTopic).empty(); }, 5000)) << AllSaid();
  const double first = MonotonicMs();
  ASSERT_TRUE(Await([&] { return broker_.On(tagTopic).size() >= 2; }, 10000)) << AllSaid();
  EXPECT_GE(MonotonicMs() - first, 4000.0) << "published again within 5 s";
  SleepMs(1500);  // time for more, if there were to be
  EXPECT_EQ(broker_.On(tagTopic).size(), 2u);
  EXPECT_EQ(broker_.On(sensorTopic).size(), 2u);
  EXPECT_EQ(broker_.ConnectTimes().size(), 1u);
}

TEST_F(PublisherTest, DiscoveryWaitingForItsAcknowledgementIsNotPublishedAgain) {
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  broker_.Set({.acknowledge = false, .onlineFlood = 100000});
  StartPublisher();
  const std::string tagTopic = "homeassistant/tag/door1/config";
  ASSERT_TRUE(Await([&] { return !broker_.On(tagTopic).empty(); }, 5000)) << AllSaid();
  SleepMs(6500);
  EXPECT_EQ(broker_.On(tagTopic).size(), 1u);
  EXPECT_EQ(broker_.On("homeassistant/binary_sensor/door1/status/config").size(), 1u);
  EXPECT_EQ(broker_.ConnectTimes().size(), 1u) << AllSaid();
}

// Connections that end after 2 s have not held: each drop doubles the wait
// before the next attempt, and none is said to be a broker reached again.
TEST_F(PublisherTest, AConnectionThatEndsBeforeFiveSecondsHasNotHeld) {
  StartPublisher();
  std::vector<double> drops;
  for (size_t connection = 1; connection <= 2; ++connection) {
    ASSERT_TRUE(Await([&] { return broker_.ConnectTimes().size() >= connection; }, 10000)) << AllSaid();
    SleepMs(2000);
    drops.push_back(MonotonicMs());
    broker_.Drop();
  }
  ASSERT_TRUE(Await([&] { return broker_.ConnectTimes().size() >= 3; }, 10000)) << AllSaid();
  const std::vector<double> times = broker_.ConnectTimes();
  EXPECT_GE(times[1] - drops[0], 900.0);
  EXPECT_GE(times[2] - drops[1], 1900.0) << "the wait started from 1 s again after 2 s";
  SleepMs(500);
  EXPECT_EQ(SaidWith("is reached again"), 0u) << AllSaid();
  EXPECT_EQ(SaidWith("has gone"), 1u) << AllSaid();
}

// A drop after the broker acknowledged the subscription to Home
// Assistant's status is a drop like any: the next connection subscribes
// again, and no line speaks of the subscription.
TEST_F(PublisherTest, ADropAfterTheSubscriptionWasAcknowledgedKeepsIt) {
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  StartPublisher();
  ASSERT_TRUE(Await([&] { return !broker_.On("homeassistant/tag/door1/config").empty(); }, 5000)) << AllSaid();
  ASSERT_EQ(broker_.Subscribes(), (std::vector<int>{1}));
  SleepMs(300);  // its SUBACK taken in
  broker_.Drop();
  ASSERT_TRUE(Await([&] { return broker_.Subscribes().size() >= 2; }, 10000)) << AllSaid();
  EXPECT_EQ(broker_.Subscribes(), (std::vector<int>{1, 2}));
  EXPECT_EQ(SaidWith("at the subscription"), 0u) << AllSaid();
}

// Cards handed over just before the end are waited for: they reach the
// broker before "offline", and its acknowledgements take them out of the
// spool in this run.
TEST_F(PublisherTest, TheEndWaitsForTheCardsThenSaysOffline) {
  StartPublisher();
  ASSERT_TRUE(Await([&] { return !broker_.On("site/door1/status").empty(); }, 5000)) << AllSaid();
  for (int n = 1; n <= 5; ++n) publisher_.Send(CardLine(n));
  EXPECT_EQ(publisher_.Stop(2000), 0u);
  EXPECT_EQ(spool_.Size(), 0u) << AllSaid();
  const std::vector<Received> messages = broker_.Messages();
  std::vector<std::string> topics;
  for (const Received& message : messages)
    if (message.topic == kCardTopic || message.payload == "offline") topics.push_back(message.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{kCardTopic, kCardTopic, kCardTopic, kCardTopic, kCardTopic,
                                              "site/door1/status"}));
}

// The health messages of a connection (0: any), read.
std::vector<nlohmann::json> Health(FakeBroker& broker, int connection = 0) {
  std::vector<nlohmann::json> health;
  for (const Received& message : broker.On("site/door1/health", connection)) {
    EXPECT_TRUE(message.retain) << "the health is a state";
    health.push_back(nlohmann::json::parse(message.payload, nullptr, false));
  }
  return health;
}

// The reader's health, retained: on each connection and every period the
// frames of the last whole period as the reading side counted them (before
// one has ended, those since the start), the stays since the start, the
// cards the broker has not acknowledged and how long the oldest has waited,
// the reconnects and why the last connection went; with the discovery,
// Home Assistant's sensors of it.
TEST_F(PublisherTest, TheHealthGoesOnEveryConnectionAndEveryPeriod) {
  // Two cards of an earlier run, read 30 s ago, which the broker leaves
  // unacknowledged for now.
  const int64_t nowMs = static_cast<int64_t>(linekit::RealtimeMs());
  for (int n = 1; n <= 2; ++n) {
    std::string message, error;
    ASSERT_EQ(shell::CardMessage(CardLineAt(nowMs - 30000 + n, "01 01 01 01 01"), "door1", spool_.NextSeq(), message),
              0);
    ASSERT_EQ(spool_.Add(message, error), 0) << error;
  }
  broker_.Set({.acknowledge = false});
  settings_.healthMs = 1500;
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  StartPublisher();
  ASSERT_TRUE(Await([&] { return !Health(broker_).empty(); }, 5000)) << AllSaid();
  const double firstAt = MonotonicMs();
  const nlohmann::json first = Health(broker_)[0];
  ASSERT_TRUE(first.is_object());
  double stampMs = 0;
  int offset = 0;
  ASSERT_TRUE(linekit::ParseTimeStamp(first.value("time", ""), stampMs, offset)) << first;
  EXPECT_NEAR(stampMs, linekit::RealtimeMs(), 3000) << first;
  EXPECT_EQ(first["reader"], "door1");
  EXPECT_EQ(first["version"], "1.0");
  EXPECT_EQ(first["uptime_s"], 0);
  EXPECT_EQ(first["period_s"], 0) << "the time since the start";
  EXPECT_EQ(first["frames_good"], 0);
  EXPECT_TRUE(first["read_quality"].is_null()) << first;
  EXPECT_EQ(first["spool_waiting"], 2);
  EXPECT_GE(first["oldest_waiting_s"], 29) << first;
  EXPECT_LE(first["oldest_waiting_s"], 33) << first;
  EXPECT_EQ(first["reconnects"], 0);
  EXPECT_TRUE(first["last_error"].is_null()) << first;
  for (const char* sensor : {"read_quality", "cards_waiting", "uptime"})
    EXPECT_NE(broker_.On(std::string("homeassistant/sensor/door1/") + sensor + "/config").at(0).payload, "") << sensor;

  // A message whose frames are these, within a few periods.
  const auto awaitFrames = [&](uint64_t good) {
    nlohmann::json found;
    Await(
        [&] {
          for (const nlohmann::json& health : Health(broker_, 1))
            if (health["frames_good"] == good) found = health;
          return !found.is_null();
        },
        6000);
    return found;
  };
  publisher_.SetLineCounts({10, 5, 2, 1});
  const nlohmann::json one = awaitFrames(10);
  ASSERT_FALSE(one.is_null()) << AllSaid();
  EXPECT_EQ(one["frames_damaged"], 5);
  EXPECT_EQ(one["bursts_unframed"], 2);
  EXPECT_EQ(one["read_quality"], 66.6);
  EXPECT_EQ(one["stays"], 1);
  EXPECT_EQ(one["period_s"], 1) << "1.5 s, cut";
  publisher_.SetLineCounts({30, 5, 2, 2});
  const nlohmann::json two = awaitFrames(20);
  ASSERT_FALSE(two.is_null()) << AllSaid();
  EXPECT_EQ(two["frames_damaged"], 0) << "the period's, not the totals";
  EXPECT_EQ(two["bursts_unframed"], 0);
  EXPECT_EQ(two["read_quality"], 100);
  EXPECT_EQ(two["stays"], 2) << "since the start";
  ASSERT_TRUE(Await(
      [&] { return Health(broker_, 1).back()["stays"] == 2 && Health(broker_, 1).back()["frames_good"] == 0; }, 6000));
  EXPECT_TRUE(Health(broker_, 1).back()["read_quality"].is_null()) << "no frames in the last period";
  // One at the connection, then one a period, whatever else wakes the thread.
  const double periods = (MonotonicMs() - firstAt) / 1500;
  EXPECT_LE(Health(broker_, 1).size(), periods + 2);

  broker_.Set({});
  broker_.Drop();
  ASSERT_TRUE(Await([&] { return !Health(broker_, 2).empty(); }, 8000)) << AllSaid();
  const nlohmann::json again = Health(broker_, 2)[0];
  EXPECT_EQ(again["reconnects"], 1);
  EXPECT_TRUE(again["last_error"].is_string()) << again;
  EXPECT_GE(again["uptime_s"], 3);
  ASSERT_TRUE(Await([&] { return Health(broker_, 2).back()["spool_waiting"] == 0; }, 8000)) << "acknowledged now";
  EXPECT_EQ(Health(broker_, 2).back()["oldest_waiting_s"], 0);
}

// --mqtt-health 0: no health, and what an earlier run left is taken away,
// its sensors too.
TEST_F(PublisherTest, WithoutHealthItsMessageAndSensorsAreTakenAway) {
  settings_.healthMs = 0;
  settings_.discovery = true;
  settings_.discoveryPrefix = "homeassistant";
  StartPublisher();
  ASSERT_TRUE(Await([&] { return !broker_.On("site/door1/health").empty(); }, 5000)) << AllSaid();
  publisher_.SetLineCounts({10, 5, 2, 1});
  SleepMs(2500);
  const std::vector<Received> health = broker_.On("site/door1/health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].payload, "");
  EXPECT_TRUE(health[0].retain);
  for (const char* sensor : {"read_quality", "cards_waiting", "uptime"}) {
    const std::vector<Received> config = broker_.On(std::string("homeassistant/sensor/door1/") + sensor + "/config");
    ASSERT_EQ(config.size(), 1u) << sensor;
    EXPECT_EQ(config[0].payload, "") << sensor;
    EXPECT_TRUE(config[0].retain) << sensor;
  }
}

}  // namespace
