// norq-read --mqtt against a mosquitto broker of the test's own, on a free
// local port with persistence on, and a subscriber of the test's own
// (mosquitto_sub with a persistent QoS 1 session), the reader simulated: the
// broker going away and coming back, norq-read killed with cards in its
// spool, the broker not there at start, a wrong password, TLS with a CA of
// the test's own and a wrong one, the will, Home Assistant's discovery, and
// the reader's health.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/local_socket.h"
#include "linekit/pty_pair.h"
#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::ExclusiveMode;
using linekit::MonotonicMs;
using linekit::SimProcess;
using linekit::SleepMs;
using linekit::TempDir;
using linekit::WaitForExclusiveMode;

namespace {

// A program's full path, from PATH or /usr/sbin (where the broker is); empty when absent.
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A local port held bound, not listening, so a connection to it is refused
// and no other test takes it while the broker is not up; let go just before
// the broker binds it.
class ReservedPort {
 public:
  ReservedPort() {
    Hold();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() { Release(); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return port_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Takes the port again (0 at first: any free one).
  void Hold() {
    Release();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = linekit::LoopbackAddress(port_);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Release();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP relay on a local port to targetPort whose connections are taken
// only after holdMs: its accept queue is kept full meanwhile (listen(0) and
// a connection of its own in it), so the kernel drops a client's SYN and the
// client sends it again a second later, its connect pending all that time,
// as over a far or lossy link. What the target sends first is held another
// answerHoldMs, as a busy broker answers.
class SlowRelay {
 public:
  ~SlowRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, filler_})
      if (fd >= 0) close(fd);
  }

  // 0, or -1 when the relay cannot be set up.
  int Start(int targetPort, int holdMs, int answerHoldMs) {
    listen_ = linekit::ListenOnLoopback(0, port_);
    if (listen_ < 0) return -1;
    filler_ = linekit::ConnectToLoopback(port_);
    if (filler_ < 0) return -1;
    thread_ = std::thread([this, targetPort, holdMs, answerHoldMs] { Run(targetPort, holdMs, answerHoldMs); });
    return 0;
  }
  int Port() const { return port_; }
  int Relayed() const { return relayed_.load(); }

 private:
  void Run(int targetPort, int holdMs, int answerHoldMs) {
    const double until = MonotonicMs() + holdMs;
    while (!stop_ && MonotonicMs() < until) SleepMs(10);
    const int own = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);  // the filler: the queue has room again
    if (own >= 0) close(own);
    while (!stop_) {
      const int client = linekit::AcceptWithin(listen_, 50);
      if (client < 0) continue;
      const int target = linekit::ConnectToLoopback(targetPort);
      if (target >= 0) {
        ++relayed_;
        Pass(client, target, answerHoldMs);
        close(target);
      }
      close(client);
    }
  }

  // Bytes both ways until either side closes; the target's first bytes
  // wait answerHoldMs.
  void Pass(int client, int target, int answerHoldMs) {
    bool answered = false;
    char buffer[16384];
    while (!stop_) {
      pollfd fds[] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (side == 1 && !answered) {
          const double until = MonotonicMs() + answerHoldMs;
          while (!stop_ && MonotonicMs() < until) SleepMs(10);
          answered = true;
        }
        const ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0 || write(fds[1 - side].fd, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0};
  std::thread thread_;
};

// A TCP relay on a local port that records what every client sends, and
// relays it to targetPort as its mode says.
class RecordingRelay {
 public:
  enum class Mode {
    kClose,             // takes the client's first bytes and closes, as a broker that restarts
    kResetAfterAnswer,  // hands the target's first answer on and resets the client's connection
    kPass,              // relays both ways
  };

  ~RecordingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }

  // 0, or -1 when the relay cannot be set up.
  int Start(int targetPort) {
    listen_ = linekit::ListenOnLoopback(4, port_);
    if (listen_ < 0) return -1;
    thread_ = std::thread([this, targetPort] { Run(targetPort); });
    return 0;
  }
  int Port() const { return port_; }
  void SetMode(Mode mode) { mode_ = mode; }
  // What each connection's client sent, in the order they came.
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run(int targetPort) {
    while (!stop_) {
      const int client = linekit::AcceptWithin(listen_, 20);
      if (client < 0) continue;
      size_t connection = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back();
        connection = received_.size() - 1;
      }
      const Mode mode = mode_;
      int target = -1;
      if (mode != Mode::kClose) target = linekit::ConnectToLoopback(targetPort);
      Pass(client, target, connection, mode);
      if (target >= 0) close(target);
      close(client);
    }
  }

  // Both ways until either side closes, the client's bytes kept; without a
  // target, the client's first bytes only (read, so that the close is no reset).
  void Pass(int client, int target, size_t connection, Mode mode) {
    char buffer[16384];
    const double giveUp = MonotonicMs() + (target < 0 ? 500 : 3600 * 1000);
    while (!stop_ && MonotonicMs() < giveUp) {
      pollfd fds[] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (poll(fds, target >= 0 ? 2 : 1, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (side == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          received_[connection].append(buffer, static_cast<size_t>(n));
        }
        if (target < 0) return;
        if (write(fds[1 - side].fd, buffer, static_cast<size_t>(n)) != n) return;
        if (side == 1 && mode == Mode::kResetAfterAnswer) {
          const linger reset{1, 0};
          setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          return;
        }
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kClose};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Waits up to timeoutMs for the program to say text on standard error.
bool AwaitSaid(SimProcess& program, const std::string& text, int timeoutMs) {
  const double giveUp = MonotonicMs() + timeoutMs;
  while (program.StderrText().find(text) == std::string::npos && MonotonicMs() < giveUp) SleepMs(20);
  return program.StderrText().find(text) != std::string::npos;
}

// Runs a tool to its end; its exit status. output gets what it wrote on
// standard output, and on standard error too when it failed.
int RunTool(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) {
  SimProcess tool;
  if (tool.Start(program, args) != 0) return -1;
  const int status = tool.WaitExit(20000);
  if (output != nullptr) *output = tool.StdoutText() + (status != 0 ? tool.StderrText() : "");
  return status;
}

// "2026-12-21T10:15:30.123+01:00 12 34 56 78 9A": the time stamp and the data.
struct CardLine {
  std::string time;
  std::string data;
};
CardLine ParseCardLine(const std::string& line) {
  return {line.substr(0, 29), line.size() > 30 ? line.substr(30) : ""};
}

// The broker, with a configuration of the test's own; stopped and started
// again on the same port and the same persistence.
class Broker {
 public:
  explicit Broker(const std::string& dir) : dir_(dir) {}

  // extra: more lines for the configuration (a password file, a TLS listener).
  void Start(const std::string& extra = "allow_anonymous true\n") {
    std::ofstream(dir_ + "/broker.conf") << "listener " << Port() << " 127.0.0.1\n"
                                         << extra << "persistence true\npersistence_location " << dir_ << "/\nuser "
                                         << (getuid() == 0 ? "root" : "nobody") << "\nlog_dest stderr\nlog_type all\n";
    process_ = std::make_unique<SimProcess>();
    port_.Release();
    ASSERT_EQ(process_->Start(FindProgram("mosquitto"), {"-c", dir_ + "/broker.conf"}), 0);
    const double giveUp = MonotonicMs() + 10000;
    while (!linekit::AcceptsOnLoopback(Port()) && process_->Running() && MonotonicMs() < giveUp) SleepMs(20);
    ASSERT_TRUE(linekit::AcceptsOnLoopback(Port())) << process_->StderrText();
  }
  void Stop() {
    process_->Signal(SIGTERM);
    ASSERT_EQ(process_->WaitExit(10000), 0) << process_->StderrText();
    port_.Hold();
  }
  int Port() const { return port_.Port(); }
  std::string Log() { return process_ ? process_->StderrText() : ""; }
  // Stopped (SIGSTOP) and let go on: its connections stay, unanswered.
  void Pause() { process_->Signal(SIGSTOP); }
  void Resume() { process_->Signal(SIGCONT); }

 private:
  std::string dir_;
  ReservedPort port_;
  std::unique_ptr<SimProcess> process_;
};

// mosquitto_sub on topic with a persistent QoS 1 session, "TOPIC PAYLOAD" a line.
class Subscriber {
 public:
  void Start(int port, const std::string& topic, const std::vector<std::string>& extra = {}) {
    port_ = port;
    extra_ = extra;
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port),   "-q",
                                     "1",  "-c",        "-i", "norq-test-subscriber", "-v",
                                     "-t", topic,       "-t", "norq-test/probe"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(process_.Start(FindProgram("mosquitto_sub"), args), 0);
    // Subscribed once a probe comes back.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::vector<std::string> probe = {"-h", "127.0.0.1",       "-p", std::to_string(port),
                                        "-t", "norq-test/probe", "-m", "probe"};
      probe.insert(probe.end(), extra.begin(), extra.end());
      RunTool(FindProgram("mosquitto_pub"), probe);
      if (Next("norq-test/probe", 300) == "probe") return;
    }
    FAIL() << "the subscriber never got its probe: " << process_.StderrText();
  }

  // The payload of the next message on topic not taken yet (those on other
  // topics stay for their own calls); empty when none came in time.
  std::string Next(const std::string& topic, int timeoutMs) {
    const double giveUp = MonotonicMs() + timeoutMs;
    for (size_t at = 0;;) {
      for (; at < lines_.size(); ++at)
        if (lines_[at].rfind(topic + " ", 0) == 0) {
          const std::string payload = lines_[at].substr(topic.size() + 1);
          lines_.erase(lines_.begin() + static_cast<long>(at));
          return payload;
        }
      if (MonotonicMs() >= giveUp) return {};
      const std::string line = process_.TakeLine(static_cast<int>(giveUp - MonotonicMs()) + 1);
      if (line.empty()) continue;
      lines_.push_back(line);
      seen_ += line + "\n";
    }
  }
  // Takes messages on topic until one says payload; false when none did in time.
  bool Await(const std::string& topic, const std::string& payload, int timeoutMs) {
    const double giveUp = MonotonicMs() + timeoutMs;
    while (MonotonicMs() < giveUp)
      if (Next(topic, static_cast<int>(giveUp - MonotonicMs()) + 1) == payload) return true;
    return false;
  }
  const std::string& Seen() const { return seen_; }

 private:
  int port_ = 0;
  std::vector<std::string> extra_;
  SimProcess process_;
  std::vector<std::string> lines_;  // not taken yet
  std::string seen_;                // every line, for a failure's message
};

constexpr const char* kCardTopic = "site/door1/card";
constexpr const char* kStatusTopic = "site/door1/status";

class ReadToBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mosquitto", "mosquitto_sub", "mosquitto_pub"})
      if (FindProgram(tool).empty())
        GTEST_SKIP() << tool << " not found (Debian packages mosquitto and mosquitto-clients, from scripts/deps)";
    link_ = work_.Path() + "/reader";
    spool_ = work_.Path() + "/spool";
    mkdir((work_.Path() + "/broker").c_str(), 0700);
    broker_ = std::make_unique<Broker>(work_.Path() + "/broker");
  }

  void StartSim(const std::string& script, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--script", script, "--link", link_});
    ASSERT_EQ(sim_.Start(NORQ_READER_SIM, more), 0);
    ASSERT_FALSE(sim_.ReadFirstLine().empty()) << sim_.StderrText();
  }

  std::vector<std::string> ReadArgs(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--device", link_, "--mqtt", url, "--name", "door1", "--spool", spool_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Url(const std::string& rest = "/site/door1") const {
    return "mqtt://127.0.0.1:" + std::to_string(broker_->Port()) + rest;
  }

  // Certificates of the test's own, in the broker's folder: ca.pem, a CA,
  // and other.pem, another; signed by ca.pem with the key server.key,
  // server.pem for 127.0.0.1, wrong-name.pem for another host and
  // expired.pem, which expired a day ago; client.pem with client.key, a
  // reader's. Skips without openssl.
  void MakeCertificates() {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl not found (Debian package openssl, from scripts/deps)";
    const std::string dir = work_.Path() + "/broker/";
    std::ofstream(dir + "address.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir + "name.ext") << "subjectAltName=DNS:broker.example\n";
    const auto sign = [&dir](const std::string& request, const std::string& out, const std::string& days,
                             const std::string& extensions) {
      std::vector<std::string> args = {
          "x509", "-req",    "-in",   dir + request, "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key", "-CAcreateserial",
          "-out", dir + out, "-days", days};
      if (!extensions.empty()) args.insert(args.end(), {"-extfile", dir + extensions});
      return args;
    };
    std::string output;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "ca.key", "-out", dir + "ca.pem",
              "-days", "2", "-subj", "/CN=norq test CA"},
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "other.key", "-out", dir + "other.pem",
              "-days", "2", "-subj", "/CN=another CA"},
             {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "server.key", "-out", dir + "server.csr",
              "-subj", "/CN=127.0.0.1"},
             {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "client.key", "-out", dir + "client.csr",
              "-subj", "/CN=door1"},
             sign("server.csr", "server.pem", "2", "address.ext"),
             sign("server.csr", "wrong-name.pem", "2", "name.ext"),
             // Its end a day before its start: expired from the start.
             sign("server.csr", "expired.pem", "-1", "address.ext"),
             sign("client.csr", "client.pem", "2", "")})
      ASSERT_EQ(RunTool(openssl, args, &output), 0) << output;
    ASSERT_EQ(chmod((dir + "client.key").c_str(), 0600), 0);
  }

  // A TLS listener of the broker: its certificate (a file of MakeCertificates),
  // more lines of its configuration, and the port it is given.
  struct TlsListener {
    std::string certificate;
    std::string extra;
    int port = 0;
  };

  // The broker with TLS listeners beside its plain one, on ports of their own.
  void StartTlsBroker(std::vector<TlsListener>& listeners) {
    ASSERT_NO_FATAL_FAILURE(MakeCertificates());
    if (IsSkipped()) return;
    const std::string dir = work_.Path() + "/broker/";
    std::string configuration = "allow_anonymous true\n";
    for (TlsListener& listener : listeners) {
      ReservedPort port;
      listener.port = port.Port();
      port.Release();
      configuration += "listener " + std::to_string(listener.port) + " 127.0.0.1\ncafile " + dir + "ca.pem\ncertfile " +
                       dir + listener.certificate + "\nkeyfile " + dir + "server.key\n" + listener.extra;
    }
    broker_->Start(configuration);
  }
  // With one TLS listener, its certificate server.pem.
  void StartTlsBroker(int& tlsPort) {
    std::vector<TlsListener> listeners = {{"server.pem", ""}};
    StartTlsBroker(listeners);
    tlsPort = listeners[0].port;
  }

  // The program's next line and the card the subscriber gets for it.
  void ExpectNextCard(SimProcess& program, Subscriber& subscriber, uint64_t seq) {
    const std::string line = program.TakeLine(10000);
    ASSERT_FALSE(line.empty()) << program.StderrText();
    const std::string message = subscriber.Next(kCardTopic, 10000);
    ASSERT_FALSE(message.empty()) << program.StderrText() << broker_->Log();
    ExpectCard(message, ParseCardLine(line), seq);
  }

  // Waits up to 5 s for the spool to hold count cards; the count it holds.
  size_t AwaitSpooled(size_t count) const {
    const double giveUp = MonotonicMs() + 5000;
    while (SpooledCards() != count && MonotonicMs() < giveUp) SleepMs(10);
    return SpooledCards();
  }

  // The card files waiting in the spool.
  size_t SpooledCards() const {
    size_t count = 0;
    for (const std::string& name : testing_support::NamesIn(spool_))
      if (name.size() > 5 && name.substr(name.size() - 5) == ".card") ++count;
    return count;
  }

  // A card's message, checked against the line norq-read wrote for it; and
  // whether it is a fresh scan, where the test knows.
  void ExpectCard(const std::string& message, const CardLine& line, uint64_t seq,
                  std::optional<bool> fresh = std::nullopt) {
    SCOPED_TRACE(message);
    const nlohmann::ordered_json card = nlohmann::ordered_json::parse(message, nullptr, false);
    ASSERT_TRUE(card.is_object());
    std::vector<std::string> keys;
    for (const auto& item : card.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "data", "status", "port", "device", "reader", "seq", "fresh"}));
    ASSERT_TRUE(card["fresh"].is_boolean());
    if (fresh) {
      EXPECT_EQ(card["fresh"].get<bool>(), *fresh) << "fresh";
    }
    EXPECT_EQ(card.value("time", ""), line.time) << "not the time the card was read";
    EXPECT_EQ(card.value("data", ""), line.data);
    EXPECT_EQ(card.value("status", ""), "Daten OK");
    EXPECT_EQ(card.value("device", ""), link_);
    EXPECT_EQ(card.value("reader", ""), "door1");
    EXPECT_EQ(card.value("seq", 0u), seq);
  }

  TempDir work_;
  std::string link_;
  std::string spool_;
  std::unique_ptr<Broker> broker_;
  SimProcess sim_;
};

// The broker goes for 5 s while three cards come: they reach it when it is
// back, in order, with the times they were read, seq without a gap.
TEST_F(ReadToBroker, CardsReadWhileTheBrokerIsAwayArriveWhenItIsBack) {
  broker_->Start();
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#");
  // A card at 1 s, then three 1.2 s apart while the broker is away.
  StartSim(
      "silence:1000,valid=11:11:11:11:11:600,silence:600,valid=22:22:22:22:22:600,silence:600,"
      "valid=33:33:33:33:33:600,silence:600,valid=44:44:44:44:44:600,silence:600000");
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url(), {"--mqtt-fresh", "2"})), 0);
  EXPECT_EQ(subscriber.Next(kStatusTopic, 10000), "online");
  const std::string firstLine = program.TakeLine(10000);
  ASSERT_FALSE(firstLine.empty()) << program.StderrText();
  const std::string first = subscriber.Next(kCardTopic, 10000);
  ASSERT_FALSE(first.empty()) << subscriber.Seen();
  ExpectCard(first, ParseCardLine(firstLine), 1, true);
  // Acknowledged before the broker goes, so that it is not sent again.
  ASSERT_EQ(AwaitSpooled(0), 0u);

  broker_->Stop();
  const double away = MonotonicMs();
  std::vector<CardLine> lines;
  for (int i = 0; i < 3; ++i) {
    const std::string line = program.TakeLine(10000);
    ASSERT_FALSE(line.empty()) << "no line " << i + 2 << " while the broker was away: " << program.StderrText();
    lines.push_back(ParseCardLine(line));
  }
  ASSERT_LT(MonotonicMs() - away, 5000.0) << "the cards did not all come while the broker was away";
  EXPECT_EQ(AwaitSpooled(3), 3u) << "the cards read while the broker was away are not all on disk";
  SleepMs(5000 - (MonotonicMs() - away));
  broker_->Start();

  for (uint64_t seq = 2; seq <= 4; ++seq) {
    // At least once: the broker, stopped as it had handed card 1 to the
    // subscriber's session and before the subscriber's acknowledgement came,
    // hands it again once it is back. A consumer drops what it has had by seq.
    std::string message;
    do {
      message = subscriber.Next(kCardTopic, 40000);
    } while (!message.empty() && nlohmann::json::parse(message, nullptr, false).value("seq", uint64_t{0}) < seq);
    ASSERT_FALSE(message.empty()) << "card " << seq << " never came; seen:\n"
                                  << subscriber.Seen() << program.StderrText();
    // Read at the outage's start, the second reaches the broker 5 s later
    // at the least: in the record, but no scan.
    ExpectCard(message, lines[seq - 2], seq, seq == 2 ? std::optional<bool>(false) : std::nullopt);
  }
  EXPECT_EQ(AwaitSpooled(0), 0u) << "acknowledged cards left in the spool";
  // Once the connection has held.
  EXPECT_TRUE(AwaitSaid(program, "is reached again", 10000)) << program.StderrText();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(5000), 0);
  const std::string said = program.StderrText();
  EXPECT_NE(said.find("the MQTT broker 127.0.0.1:" + std::to_string(broker_->Port()) + " has gone"), std::string::npos)
      << said;
  EXPECT_TRUE(subscriber.Await(kStatusTopic, "offline", 5000)) << "no offline when norq-read ended:\n"
                                                               << subscriber.Seen();
}

// No broker at start: the cards wait in the spool; norq-read is killed with
// them there; the broker comes, norq-read starts again and they arrive, and
// the next card goes on with the next seq.
TEST_F(ReadToBroker, CardsOfAKilledRunWithoutBrokerArriveWithTheNextRun) {
  StartSim(
      "silence:800,valid=11:11:11:11:11:600,silence:600,valid=22:22:22:22:22:600,silence:7000,"
      "valid=33:33:33:33:33:600,silence:600000");
  const double simStarted = MonotonicMs();
  std::vector<CardLine> lines;
  {
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url())), 0);
    for (int i = 0; i < 2; ++i) {
      const std::string line = program.TakeLine(10000);
      ASSERT_FALSE(line.empty()) << program.StderrText();
      lines.push_back(ParseCardLine(line));
    }
    ASSERT_EQ(AwaitSpooled(2), 2u);
    EXPECT_TRUE(program.Running()) << "a broker not there at start ended norq-read: " << program.StderrText();
    program.Signal(SIGKILL);
    EXPECT_EQ(program.WaitExit(5000), 128 + SIGKILL);
    const std::string said = program.StderrText();
    EXPECT_NE(said.find("cannot reach the MQTT broker 127.0.0.1:" + std::to_string(broker_->Port())), std::string::npos)
        << said;
    EXPECT_NE(said.find("trying again"), std::string::npos) << said;
  }

  broker_->Start();
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#");
  // The second card has left the field, so the next run does not read it again.
  SleepMs(3000 - (MonotonicMs() - simStarted));
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url())), 0);
  for (uint64_t seq = 1; seq <= 2; ++seq) {
    const std::string message = subscriber.Next(kCardTopic, 10000);
    ASSERT_FALSE(message.empty()) << "card " << seq << " never came: " << program.StderrText();
    ExpectCard(message, lines[seq - 1], seq);
  }
  const std::string third = program.TakeLine(15000);
  ASSERT_FALSE(third.empty()) << program.StderrText();
  const std::string message = subscriber.Next(kCardTopic, 10000);
  ASSERT_FALSE(message.empty());
  ExpectCard(message, ParseCardLine(third), 3);
  EXPECT_EQ(program.StderrText().find("MQTT"), std::string::npos) << program.StderrText();
}

// The device going says "gone"; norq-read killed leaves its will, "offline".
TEST_F(ReadToBroker, StatusSaysGoneForThePulledDeviceAndOfflineForAKilledProgram) {
  broker_->Start();
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), kStatusTopic);
  StartSim("silence:600000");
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url())), 0);
  ASSERT_EQ(subscriber.Next(kStatusTopic, 10000), "online") << program.StderrText();
  sim_.Signal(SIGTERM);
  ASSERT_EQ(sim_.WaitExit(5000), 0);
  EXPECT_EQ(subscriber.Next(kStatusTopic, 10000), "gone") << program.StderrText();
  program.Signal(SIGKILL);
  EXPECT_EQ(program.WaitExit(5000), 128 + SIGKILL);
  EXPECT_EQ(subscriber.Next(kStatusTopic, 10000), "offline") << subscriber.Seen();
  std::string retained;
  RunTool(FindProgram("mosquitto_sub"),
          {"-h", "127.0.0.1", "-p", std::to_string(broker_->Port()), "-t", kStatusTopic, "-C", "1", "-W", "5"},
          &retained);
  EXPECT_EQ(retained, "offline\n") << "the will is not retained";
}

// What lies in the spool under a card's name but is no card norq-read wrote
// (text of someone's, a FIFO) is set aside with a line and never published,
// nor does it hold norq-read up: the card read goes out under the next
// number, and SIGTERM ends it. A spool that others may write in is refused.
TEST_F(ReadToBroker, OnlyCardsItWroteGoOutOfTheSpool) {
  broker_->Start();
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), kCardTopic);
  ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
  const std::string planted = spool_ + "/00000000000000000001.card";
  const std::string fifo = spool_ + "/00000000000000000002.card";
  ASSERT_EQ(testing_support::WriteFile(planted, "PLANTED, not a card\n"), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StartSim("silence:1000,valid=11:11:11:11:11:600,silence:600000");
  {
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url())), 0);
    const std::string line = program.TakeLine(10000);
    ASSERT_FALSE(line.empty()) << program.StderrText();
    const std::string message = subscriber.Next(kCardTopic, 10000);
    ExpectCard(message, ParseCardLine(line), 3);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(5000), 0);
    const std::string said = program.StderrText();
    for (const std::string& name : {planted, fifo})
      EXPECT_NE(said.find(name.substr(spool_.size() + 1) + ", "), std::string::npos) << said;
    EXPECT_NE(said.find("set aside as 00000000000000000002.card.refused, not published"), std::string::npos) << said;
    EXPECT_EQ(subscriber.Next(kCardTopic, 1000), "") << "more than the card read: " << subscriber.Seen();
    EXPECT_EQ(subscriber.Seen().find("PLANTED"), std::string::npos) << subscriber.Seen();
  }
  ASSERT_EQ(chmod(spool_.c_str(), 0777), 0);
  SimProcess refused;
  ASSERT_EQ(refused.Start(NORQ_READ, ReadArgs(Url())), 0);
  EXPECT_EQ(refused.WaitExit(5000), 1);
  EXPECT_EQ(refused.StderrText(), "norq-read: the spool " + spool_ +
                                      " is refused: others than its owner may write in it (mode 0777); chmod go-w " +
                                      spool_ + ", or give --spool DIR of your own\n");
}

// A wrong password, or none, is a configuration error: said, status 1, the
// password never shown. The right one from the same kind of file gets the cards through.
TEST_F(ReadToBroker, NoPasswordOrAWrongOneEndsWithStatusOneAndTheRightOneGetsThrough) {
  const std::string passwords = work_.Path() + "/broker/passwords";
  std::string output;
  ASSERT_EQ(RunTool(FindProgram("mosquitto_passwd"), {"-c", "-b", passwords, "door", "s3cret-pass"}, &output), 0)
      << output;
  broker_->Start("allow_anonymous false\npassword_file " + passwords + "\n");
  StartSim("silence:1000,valid=11:11:11:11:11:600,silence:600000");
  const std::string wrong = work_.Path() + "/wrong";
  const std::string right = work_.Path() + "/right";
  std::ofstream(wrong) << "not-the-pass\n";
  std::ofstream(right) << "s3cret-pass\n";
  // As a password file is kept: for its owner's eyes alone.
  ASSERT_EQ(chmod(wrong.c_str(), 0600), 0);
  ASSERT_EQ(chmod(right.c_str(), 0600), 0);
  const std::string url = "mqtt://door@127.0.0.1:" + std::to_string(broker_->Port()) + "/site/door1";
  // The broker answers both alike; the line tells a password forgotten from a wrong one.
  const struct {
    std::vector<std::string> args;
    std::string said;
  } refusals[] = {
      {{}, "(user door and no password given: --mqtt-password-file FILE"},
      {{"--mqtt-password-file", wrong}, "(user door with the password given)"},
  };
  for (const auto& refusal : refusals) {
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(url, refusal.args)), 0);
    EXPECT_EQ(program.WaitExit(10000), 1);
    const std::string said = program.StderrText();
    EXPECT_NE(said.find("refused the connection: "), std::string::npos) << said;
    EXPECT_NE(said.find(refusal.said), std::string::npos) << said;
    EXPECT_EQ(said.find("not-the-pass"), std::string::npos) << said;
  }
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#", {"-u", "door", "-P", "s3cret-pass"});
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(url, {"--mqtt-password-file", right})), 0);
  ExpectNextCard(program, subscriber, 1);
  EXPECT_EQ(program.StderrText(), "");
}

// How many times part comes in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// mqtts:// with a CA file that goes between two attempts, as in a rotation
// that is not atomic: that attempt fails, said, and makes no connection at
// all; no connection ever carries a byte outside TLS, the CONNECT with the
// password least of all; the card read meanwhile waits in the spool and goes
// once the CA is back.
TEST_F(ReadToBroker, MqttsSendsNothingOutsideTlsWhateverBecomesOfTheCaFile) {
  int tlsPort = 0;
  ASSERT_NO_FATAL_FAILURE(StartTlsBroker(tlsPort));
  if (IsSkipped()) return;
  RecordingRelay relay;
  ASSERT_EQ(relay.Start(tlsPort), 0);
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#");
  const std::string caText = testing_support::ReadAll(work_.Path() + "/broker/ca.pem");
  const std::string ca = work_.Path() + "/ca.pem";
  ASSERT_EQ(testing_support::WriteFile(ca, caText), 0);
  const std::string password = work_.Path() + "/password";
  ASSERT_EQ(testing_support::WriteFile(password, "s3cret-pass\n"), 0);
  ASSERT_EQ(chmod(password.c_str(), 0600), 0);
  StartSim("silence:1000,valid=11:11:11:11:11:600,silence:600000");
  const std::string url = "mqtts://door@127.0.0.1:" + std::to_string(relay.Port()) + "/site/door1";
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(url, {"--mqtt-ca", ca, "--mqtt-password-file", password})), 0);
  // The relay closes the first connection in the handshake, as a broker
  // that restarts does; the CA goes before the next attempt.
  ASSERT_TRUE(AwaitSaid(program, "(the connection was closed during the TLS handshake)", 10000))
      << program.StderrText();
  ASSERT_EQ(unlink(ca.c_str()), 0);
  EXPECT_TRUE(AwaitSaid(program, "(cannot read the CA certificate " + ca + ": No such file or directory)", 10000))
      << program.StderrText();
  const double caGoneSaid = MonotonicMs();
  const size_t connectionsBefore = relay.Received().size();
  const std::string line = program.TakeLine(10000);
  ASSERT_FALSE(line.empty()) << program.StderrText();
  EXPECT_EQ(AwaitSpooled(1), 1u);
  // The attempt after, 2 s later, without the CA too.
  SleepMs(2500 - (MonotonicMs() - caGoneSaid));
  EXPECT_EQ(relay.Received().size(), connectionsBefore) << "a connection made without the CA";
  relay.SetMode(RecordingRelay::Mode::kPass);
  ASSERT_EQ(testing_support::WriteFile(ca, caText), 0);
  const std::string message = subscriber.Next(kCardTopic, 15000);
  ASSERT_FALSE(message.empty()) << program.StderrText();
  ExpectCard(message, ParseCardLine(line), 1);
  const std::vector<std::string> received = relay.Received();
  ASSERT_GE(received.size(), 2u);
  for (const std::string& bytes : received) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], '\x16') << "not a TLS handshake record";
    EXPECT_EQ(bytes.find("MQTT"), std::string::npos) << "MQTT in clear";
    EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos) << "the password in clear";
  }
  EXPECT_EQ(Count(program.StderrText(), "cannot reach the MQTT broker"), 2u) << program.StderrText();
}

// mqtts:// to a port that refuses connections, and to a broker whose
// connection is reset as its first answer comes: said once, as it is, tried
// again and again, and waited for with next to no CPU.
TEST_F(ReadToBroker, TlsToAPortThatRefusesOrResetsIsSaidAndWaitedForNearIdle) {
  int tlsPort = 0;
  ASSERT_NO_FATAL_FAILURE(StartTlsBroker(tlsPort));
  if (IsSkipped()) return;
  ReservedPort refused;
  RecordingRelay relay;
  ASSERT_EQ(relay.Start(tlsPort), 0);
  relay.SetMode(RecordingRelay::Mode::kResetAfterAnswer);
  StartSim("silence:600000");
  const struct {
    int port;
    std::string said;
  } cases[] = {
      {refused.Port(), "(Connection refused)"},
      {relay.Port(), "(the connection was reset during the TLS handshake)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_READ, ReadArgs("mqtts://127.0.0.1:" + std::to_string(c.port) + "/site/door1",
                                                {"--mqtt-ca", work_.Path() + "/broker/ca.pem"})),
              0);
    EXPECT_TRUE(AwaitSaid(program, c.said, 10000)) << program.StderrText();
    const double cpuBefore = program.CpuSeconds();
    // Attempts 1 s and 3 s after the first meanwhile. A connection's end
    // taken for a wait of the TLS handshake kept a core busy, about 3 s in
    // these 4.
    SleepMs(4000);
    const double cpuSeconds = program.CpuSeconds() - cpuBefore;
    EXPECT_LT(cpuSeconds, 0.3);
    EXPECT_TRUE(program.Running()) << program.StderrText();
    EXPECT_EQ(Count(program.StderrText(), "cannot reach the MQTT broker"), 1u) << program.StderrText();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(5000), 0);
  }
}

// A broker's TLS trouble, each kind said once with what failed: a chain
// that another CA signed, or that the system's CAs do not know, a
// certificate for another host, one that has expired, a broker that wants
// a client certificate. Each is a connection that failed, to be tried again,
// while the cards are read and wait in the spool and the line stays held.
// With the right CA, and a client certificate whose key comes as the unit's
// credential, the card goes.
TEST_F(ReadToBroker, ABrokersTlsTroubleIsAFailedConnectionWhileTheCardsWait) {
  std::vector<TlsListener> listeners = {
      {"server.pem", ""}, {"wrong-name.pem", ""}, {"expired.pem", ""}, {"server.pem", "require_certificate true\n"}};
  ASSERT_NO_FATAL_FAILURE(StartTlsBroker(listeners));
  if (IsSkipped()) return;
  const std::string dir = work_.Path() + "/broker/";
  const struct {
    std::string name;
    size_t listener;
    std::vector<std::string> ca;
    std::string said;
  } cases[] = {
      {"another CA",
       0,
       {"--mqtt-ca", dir + "other.pem"},
       "(its certificate is not signed by the CA in " + dir + "other.pem"},
      {"the system's CAs", 0, {}, "(its certificate is signed by none of the system's CA certificates"},
      {"another host's",
       1,
       {"--mqtt-ca", dir + "ca.pem"},
       "(its certificate is not for 127.0.0.1 but for broker.example)"},
      {"expired", 2, {"--mqtt-ca", dir + "ca.pem"}, "(its certificate expired on "},
      // Its alert, or on TLS 1.3 its close right after the handshake when the alert is lost to it.
      {"no client certificate", 3, {"--mqtt-ca", dir + "ca.pem"}, "--mqtt-cert FILE and its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linekit::PtyPair reader;
    ASSERT_EQ(reader.Open(), 0) << reader.LastError();
    TempDir spool;
    std::vector<std::string> args = {
        "--device", reader.SlavePath(),
        "--mqtt",   "mqtts://127.0.0.1:" + std::to_string(listeners[c.listener].port) + "/site/door1",
        "--name",   "door1",
        "--spool",  spool.Path() + "/spool"};
    args.insert(args.end(), c.ca.begin(), c.ca.end());
    SimProcess program;
    ASSERT_EQ(program.Start(NORQ_READ, args), 0);
    ASSERT_EQ(WaitForExclusiveMode(reader.Keeper(), 5000, [&] { return program.Running(); }), 1)
        << program.StderrText();
    ASSERT_TRUE(AwaitSaid(program, c.said, 10000)) << program.StderrText();
    const double said = MonotonicMs();
    std::string line;
    for (int frame = 0; frame < 20 && line.empty(); ++frame) {
      ASSERT_EQ(reader.WritePaced(linekit::ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A})), 0);
      line = program.TakeLine(100);
    }
    EXPECT_FALSE(line.empty()) << program.StderrText();
    // Past the next attempt, 1 s after the first.
    SleepMs(1500 - (MonotonicMs() - said));
    EXPECT_TRUE(program.Running()) << program.StderrText();
    EXPECT_EQ(ExclusiveMode(reader.Keeper()), 1) << "the line was let go";
    EXPECT_EQ(Count(program.StderrText(), "cannot reach the MQTT broker"), 1u) << program.StderrText();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(5000), 0);
    EXPECT_NE(program.StderrText().find("1 card waits in the spool"), std::string::npos) << program.StderrText();
  }

  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#");
  StartSim("silence:1000,valid=11:11:11:11:11:600,silence:600000");
  TempDir credentials;
  ASSERT_EQ(testing_support::WriteFile(credentials.Path() + "/mqtt-key", testing_support::ReadAll(dir + "client.key")),
            0);
  ASSERT_EQ(chmod((credentials.Path() + "/mqtt-key").c_str(), 0400), 0);
  std::vector<std::string> args = {"CREDENTIALS_DIRECTORY=" + credentials.Path(), NORQ_READ};
  for (const std::string& arg : ReadArgs("mqtts://127.0.0.1:" + std::to_string(listeners[3].port) + "/site/door1",
                                         {"--mqtt-ca", dir + "ca.pem", "--mqtt-cert", dir + "client.pem"}))
    args.push_back(arg);
  SimProcess program;
  ASSERT_EQ(program.Start("/usr/bin/env", args), 0);
  ExpectNextCard(program, subscriber, 1);
  EXPECT_EQ(program.StderrText(), "");
}

// mqtts:// through a link whose TCP connect takes a second and whose broker
// answers the handshake half a second late, as one far away or busy does:
// the card gets through, and norq-read waits for the answers without
// spinning meanwhile.
TEST_F(ReadToBroker, TlsThroughASlowConnectDeliversTheCardWithoutSpinning) {
  int tlsPort = 0;
  ASSERT_NO_FATAL_FAILURE(StartTlsBroker(tlsPort));
  if (IsSkipped()) return;
  SlowRelay relay;
  ASSERT_EQ(relay.Start(tlsPort, 1000, 500), 0);
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "site/door1/#");
  StartSim("silence:1000,valid=11:11:11:11:11:600,silence:600000");
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(relay.Port()) + "/site/door1";
  SimProcess program;
  const double started = MonotonicMs();
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(url, {"--mqtt-ca", work_.Path() + "/broker/ca.pem"})), 0);
  ASSERT_EQ(subscriber.Next(kStatusTopic, 15000), "online") << program.StderrText() << broker_->Log();
  const double connectedAfterMs = MonotonicMs() - started;
  const double cpuSeconds = program.CpuSeconds();
  EXPECT_GE(relay.Relayed(), 1) << "the connection did not go through the relay";
  EXPECT_GE(connectedAfterMs, 1000.0) << "the connect was not held";
  // Setting TLS up and checking the certificate take a few tens of ms;
  // waiting on a writable socket until the answer came would take the 500 ms.
  EXPECT_LT(cpuSeconds, 0.25) << "CPU while connecting, over " << connectedAfterMs << " ms";
  ExpectNextCard(program, subscriber, 1);
  EXPECT_EQ(program.StderrText(), "");
}

// SIGTERM with a card in flight to a broker that has stopped answering (its
// connection open): the serial line is given back at once, and the card
// waits in the spool, as said, while the broker's drain takes its time.
TEST_F(ReadToBroker, SigtermGivesTheLineBackAtOnceWhateverTheBrokerDoes) {
  broker_->Start();
  Subscriber subscriber;
  subscriber.Start(broker_->Port(), kStatusTopic);
  linekit::PtyPair reader;
  ASSERT_EQ(reader.Open(), 0) << reader.LastError();
  SimProcess program;
  ASSERT_EQ(
      program.Start(NORQ_READ, {"--device", reader.SlavePath(), "--mqtt", Url(), "--name", "door1", "--spool", spool_}),
      0);
  ASSERT_EQ(WaitForExclusiveMode(reader.Keeper(), 5000, [&] { return program.Running(); }), 1) << program.StderrText();
  ASSERT_EQ(subscriber.Next(kStatusTopic, 10000), "online") << program.StderrText();
  broker_->Pause();
  // A card held on the reader: its frame at the line's pace, every 100 ms.
  std::string line;
  for (int frame = 0; frame < 20 && line.empty(); ++frame) {
    ASSERT_EQ(reader.WritePaced(linekit::ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A})), 0);
    line = program.TakeLine(100);
  }
  ASSERT_FALSE(line.empty()) << program.StderrText();
  ASSERT_EQ(AwaitSpooled(1), 1u);
  SleepMs(300);  // handed to the broker, which does not answer

  const double signalled = MonotonicMs();
  program.Signal(SIGTERM);
  while (ExclusiveMode(reader.Keeper()) == 1 && MonotonicMs() - signalled < 5000) SleepMs(1);
  const double releasedAfterMs = MonotonicMs() - signalled;
  // A few ms; a busy machine may take longer to run the program at all.
  EXPECT_LT(releasedAfterMs, 250.0) << "the line was held while the broker was waited for";
  EXPECT_EQ(program.WaitExit(10000), 0) << program.StderrText();
  broker_->Resume();
  EXPECT_NE(program.StderrText().find("1 card waits in the spool " + spool_), std::string::npos)
      << program.StderrText();
  EXPECT_EQ(SpooledCards(), 1u);
}

// The disk takes no card (a file size limit of one byte, as a full disk
// would refuse them) and the broker is away: the cards are held in memory.
// At SIGTERM they are written if the disk takes them again by then; if not,
// their number is said and the exit status is 1.
TEST_F(ReadToBroker, CardsTheDiskRefusedAreWrittenAtTheEndOrSaidLost) {
  const std::string prlimitTool = FindProgram("prlimit");
  if (prlimitTool.empty()) GTEST_SKIP() << "prlimit not found (Debian package util-linux)";
  // Ignored here, ignored in the child: a write past the limit fails with
  // EFBIG instead of ending the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  StartSim("silence:800,valid=11:11:11:11:11:600,silence:600,valid=22:22:22:22:22:600,silence:600000");
  for (const bool diskBack : {true, false}) {
    SCOPED_TRACE(diskBack ? "the disk takes them again" : "the disk takes none");
    TempDir spool;
    std::vector<std::string> args = ReadArgs(Url());
    args[args.size() - 1] = spool.Path() + "/spool";
    args.insert(args.begin(), {"--fsize=1:unlimited", NORQ_READ});
    SimProcess program;
    ASSERT_EQ(program.Start(prlimitTool, args), 0);
    // The simulator's two cards, or the second when the first had gone by.
    ASSERT_FALSE(program.TakeLine(10000).empty()) << program.StderrText();
    ASSERT_TRUE(AwaitSaid(program, "the cards are kept in memory until the disk takes them", 5000))
        << program.StderrText();
    if (diskBack) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ASSERT_EQ(::prlimit(program.Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
    }
    program.Signal(SIGTERM);
    const int status = program.WaitExit(10000);
    const std::string said = program.StderrText();
    size_t cards = 0;
    for (const std::string& name : testing_support::NamesIn(spool.Path() + "/spool"))
      if (name.size() > 5 && name.substr(name.size() - 5) == ".card") ++cards;
    if (diskBack) {
      EXPECT_EQ(status, 0) << said;
      EXPECT_GE(cards, 1u) << said;
      EXPECT_NE(said.find(std::to_string(cards) + (cards == 1 ? " card waits" : " cards wait")), std::string::npos)
          << said;
      EXPECT_EQ(said.find("lost"), std::string::npos) << said;
    } else {
      EXPECT_EQ(status, 1) << said;
      EXPECT_EQ(cards, 0u);
      EXPECT_NE(said.find(" lost: neither the MQTT broker 127.0.0.1:" + std::to_string(broker_->Port()) +
                          " nor the spool took"),
                std::string::npos)
          << said;
    }
  }
  sigaction(SIGXFSZ, &before, nullptr);
}

// BASE/present, retained: the card on the reader while it stays, nothing
// once it has left, so a subscriber that comes then hears of no card.
TEST_F(ReadToBroker, PresentSaysTheCardOnTheReaderUntilItLeaves) {
  broker_->Start();
  StartSim("silence:500,valid=12:34:56:78:9A:2500,silence:60000");
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url())), 0);
  const std::string topic = "site/door1/present";
  // What a subscriber that comes now hears of the retained message; empty
  // for none (mosquitto_sub gives up after 2 s).
  const auto retained = [&] {
    std::string output;
    const int status =
        RunTool(FindProgram("mosquitto_sub"),
                {"-h", "127.0.0.1", "-p", std::to_string(broker_->Port()), "-t", topic, "-C", "1", "-W", "2"}, &output);
    return status == 0 ? output : std::string();
  };
  const double giveUp = MonotonicMs() + 6000;
  std::string present;
  while (present.find("12 34 56 78 9A") == std::string::npos && MonotonicMs() < giveUp) present = retained();
  ASSERT_NE(present.find("12 34 56 78 9A"), std::string::npos) << program.StderrText();
  const nlohmann::ordered_json card = nlohmann::ordered_json::parse(present, nullptr, false);
  ASSERT_TRUE(card.is_object()) << present;
  EXPECT_EQ(card.value("data", ""), "12 34 56 78 9A");
  EXPECT_EQ(card.value("reader", ""), "door1");
  // The card has gone 2.5 s after it came; the first poll without it says so.
  SleepMs(3500);
  EXPECT_EQ(retained(), "") << "the card that left is still retained";
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitExit(5000), 0) << program.StderrText();
}

// The tag scanner's configuration and the connectivity sensor's, retained,
// read back as JSON; published again when Home Assistant says it is online.
TEST_F(ReadToBroker, DiscoveryConfigIsRetainedAndSentAgainWhenHomeAssistantComesOnline) {
  broker_->Start();
  StartSim("silence:600000");
  SimProcess program;
  // Without a BASE in the URL: norq/NAME.
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url(""), {"--ha-discovery"})), 0);
  const std::string tagTopic = "homeassistant/tag/door1/config";
  const std::string sensorTopic = "homeassistant/binary_sensor/door1/status/config";
  const std::string port = std::to_string(broker_->Port());
  std::vector<std::string> retained;
  for (const std::string& topic : {tagTopic, sensorTopic}) {
    std::string text;
    const double giveUp = MonotonicMs() + 10000;
    while (RunTool(FindProgram("mosquitto_sub"), {"-h", "127.0.0.1", "-p", port, "-t", topic, "-C", "1", "-W", "1"},
                   &text) != 0 &&
           MonotonicMs() < giveUp) {
    }
    retained.push_back(text.substr(0, text.size() - 1));
  }
  const nlohmann::json tag = nlohmann::json::parse(retained[0], nullptr, false);
  ASSERT_TRUE(tag.is_object()) << retained[0] << program.StderrText();
  EXPECT_EQ(tag.value("topic", ""), "norq/door1/card");
  // As docs/norq-read.md shows it, for the default window.
  EXPECT_EQ(tag.value("value_template", ""),
            "{{ value_json.data if value_json.fresh and -1 <= as_timestamp(now()) - as_timestamp(value_json.time, 0) "
            "<= 6 else '' }}");
  ASSERT_TRUE(tag.contains("device") && tag["device"].is_object()) << retained[0];
  EXPECT_EQ(tag["device"].value("model", ""), "norq-read");
  EXPECT_EQ(tag["device"].value("sw_version", ""), NORQ_VERSION);
  EXPECT_FALSE(tag["device"].value("identifiers", nlohmann::json::array()).empty()) << retained[0];
  const nlohmann::json sensor = nlohmann::json::parse(retained[1], nullptr, false);
  ASSERT_TRUE(sensor.is_object()) << retained[1];
  EXPECT_EQ(sensor.value("state_topic", ""), "norq/door1/status");
  EXPECT_EQ(sensor.value("device_class", ""), "connectivity");
  EXPECT_EQ(sensor["device"], tag["device"]) << "one device for both";

  Subscriber subscriber;
  subscriber.Start(broker_->Port(), "homeassistant/+/door1/#");
  ASSERT_EQ(subscriber.Next(tagTopic, 5000), retained[0]) << "the retained configuration on subscribing";
  ASSERT_EQ(subscriber.Next(sensorTopic, 5000), retained[1]);
  ASSERT_EQ(RunTool(FindProgram("mosquitto_pub"),
                    {"-h", "127.0.0.1", "-p", port, "-t", "homeassistant/status", "-m", "online"}),
            0);
  // At most once every 5 s: it was published at the connection, moments ago.
  EXPECT_EQ(subscriber.Next(tagTopic, 10000), retained[0]) << "not published again for Home Assistant coming online";
  EXPECT_EQ(subscriber.Next(sensorTopic, 5000), retained[1]);
}

// The reader's health through a real broker, every second: a reader that
// sends two good frames, a damaged one and a burst of five bytes in every
// 400 ms, its card on it all along, as the cycle counted them; Home
// Assistant's sensors of it.
TEST_F(ReadToBroker, TheHealthCountsWhatTheReaderSentEveryPeriod) {
  broker_->Start();
  StartSim("valid:200,damaged:100,short:100", {"--interval", "100"});
  Subscriber subscriber;
  ASSERT_NO_FATAL_FAILURE(subscriber.Start(broker_->Port(), "site/door1/health"));
  SimProcess program;
  ASSERT_EQ(program.Start(NORQ_READ, ReadArgs(Url(), {"--mqtt-health", "1", "--ha-discovery"})), 0);
  std::vector<nlohmann::json> health;
  for (int i = 0; i < 6; ++i) {
    const std::string message = subscriber.Next("site/door1/health", 5000);
    ASSERT_FALSE(message.empty()) << program.StderrText() << subscriber.Seen();
    health.push_back(nlohmann::json::parse(message, nullptr, false));
    ASSERT_TRUE(health.back().is_object()) << message;
  }
  EXPECT_EQ(health[0]["period_s"], 0) << "at the connection: the time since the start";
  for (size_t i = 2; i < health.size(); ++i) {
    const nlohmann::json& period = health[i];
    SCOPED_TRACE(period.dump());
    EXPECT_EQ(period["reader"], "door1");
    EXPECT_EQ(period["version"], NORQ_VERSION);
    EXPECT_EQ(period["period_s"], 1);
    EXPECT_GE(period["uptime_s"], health[i - 1]["uptime_s"]);
    // Ten bursts a second, two good to one damaged to one short; a loaded
    // machine may cut one now and then, never count one that was not sent.
    const uint64_t good = period["frames_good"], damaged = period["frames_damaged"];
    const uint64_t unframed = period["bursts_unframed"];
    EXPECT_LE(good + damaged + unframed, 12u);
    EXPECT_GE(good, 3u);
    EXPECT_GE(damaged, 1u);
    EXPECT_GE(unframed, 1u);
    ASSERT_TRUE(period["read_quality"].is_number());
    EXPECT_GE(period["read_quality"].get<double>(), 50);
    EXPECT_LE(period["read_quality"].get<double>(), 86);
    EXPECT_EQ(period["stays"], 1) << "damaged frames and short bursts neither end the stay nor begin one";
    EXPECT_EQ(period["reconnects"], 0);
    EXPECT_TRUE(period["last_error"].is_null());
  }
  std::string config;
  ASSERT_EQ(RunTool(FindProgram("mosquitto_sub"),
                    {"-h", "127.0.0.1", "-p", std::to_string(broker_->Port()), "-t",
                     "homeassistant/sensor/door1/read_quality/config", "-C", "1", "-W", "5"},
                    &config),
            0);
  const nlohmann::json sensor = nlohmann::json::parse(config, nullptr, false);
  ASSERT_TRUE(sensor.is_object()) << config;
  EXPECT_EQ(sensor["state_topic"], "site/door1/health");
  EXPECT_EQ(sensor["entity_category"], "diagnostic");
}

}  // namespace
