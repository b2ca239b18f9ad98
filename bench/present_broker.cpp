/*
 * Runs a private MQTT broker on loopback with one subscriber, and turns the lines the subscriber
 * prints into messages. Start waits for the broker's port to accept, then starts the subscriber
 * and publishes probes until one is printed. Url gives readers topics below bench/, which the
 * subscriber watches. Stop ends both processes and parses the collected output, so messages are to
 * be had only then.
 */
#include "bench/present_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "linekit/line_clock.h"
#include "linekit/local_socket.h"

namespace bench {

namespace {

const char* const kBrokers[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"};
const char* const kSubscriber = "/usr/bin/mosquitto_sub";
const char* const kPublisher = "/usr/bin/mosquitto_pub";
const char* const kProbeTopic = "bench/probe";

// A port nothing listens on now, as the kernel hands one out.
int FreePort() {
  // Binding port 0 has the kernel choose, and getsockname reads its choice back. The socket is
  // closed so that the broker can bind the same port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = linekit::LoopbackAddress(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

PresentBroker::~PresentBroker() { Stop(); }

int PresentBroker::Start(std::string& error) {
  const char* broker = nullptr;
  // The last executable path wins: /usr/bin when both are there.
  for (const char* path : kBrokers)
    if (access(path, X_OK) == 0) broker = path;
  if (broker == nullptr || access(kSubscriber, X_OK) != 0 || access(kPublisher, X_OK) != 0) {
    error = "mosquitto or mosquitto-clients not found (scripts/deps --bench installs them)";
    return -1;
  }
  port_ = FreePort();
  if (port_ <= 0) {
    error = "no free local port for the broker";
    return -1;
  }
  const std::string config = dir_.Path() + "/broker.conf";
  // Root would make it switch to the user mosquitto, who may not exist.
  std::ofstream(config) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nuser "
                        << (getuid() == 0 ? "root" : "nobody") << "\n";
  if (broker_.Start(broker, {"-c", config}) != 0) {
    error = std::string("cannot start ") + broker;
    return -1;
  }
  // Set before the waits below, so that Stop still ends the broker when a later step fails.
  started_ = true;
  const double giveUpMs = linekit::MonotonicMs() + 10000;
  // Leaves early when the broker has exited, rather than waiting out the 10 s.
  while (!linekit::AcceptsOnLoopback(port_) && broker_.Running() && linekit::MonotonicMs() < giveUpMs)
    linekit::SleepMs(20);
  if (!linekit::AcceptsOnLoopback(port_)) {
    error = "the broker does not take connections: " + broker_.StderrText();
    return -1;
  }
  const std::string port = std::to_string(port_);
  // "@s.@N": seconds and nanoseconds of the real-time clock when it printed.
  if (subscriber_.Start(kSubscriber, {"-h", "127.0.0.1", "-p", port, "-t", "bench/#", "-F", "@s.@N %t %p"}) != 0) {
    error = std::string("cannot start ") + kSubscriber;
    return -1;
  }
  // Subscribed once a probe comes back.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A message published before the subscription stands is not delivered, hence the repeats.
    // Probes lie below bench/ too, so Stop returns them among the messages.
    linekit::SimProcess probe;
    if (probe.Start(kPublisher, {"-h", "127.0.0.1", "-p", port, "-t", kProbeTopic, "-m", "probe"}) == 0)
      probe.WaitExit(5000);
    linekit::SleepMs(100);
    if (subscriber_.StdoutText().find(std::string(" ") + kProbeTopic + " probe") != std::string::npos) return 0;
  }
  error = "the subscriber never had its probe: " + subscriber_.StderrText();
  return -1;
}

std::string PresentBroker::Url(const std::string& name) const {
  return "mqtt://127.0.0.1:" + std::to_string(port_) + "/bench/" + name;
}

void PresentBroker::Drain() {
  // The text is dropped here; Stop asks for it again to parse it.
  if (started_) subscriber_.StdoutText();
}

std::vector<PresentBroker::Message> PresentBroker::Stop() {
  std::vector<Message> messages;
  if (!started_) return messages;
  // A second call, such as the destructor's after an explicit Stop, returns an empty list.
  started_ = false;
  subscriber_.Signal(SIGTERM);
  subscriber_.WaitExit(5000);
  broker_.Signal(SIGTERM);
  if (broker_.WaitExit(10000) < 0) broker_.Signal(SIGKILL);
  std::istringstream lines(subscriber_.StdoutText());
  for (std::string line; std::getline(lines, line);) {
    // "1799068184.543564892 bench/r1/present PAYLOAD", the payload empty for none.
    const size_t dot = line.find('.');
    const size_t blank = line.find(' ');
    if (dot == std::string::npos || blank == std::string::npos || dot > blank) continue;
    const size_t topicEnd = line.find(' ', blank + 1);
    Message m;
    // The digits after the dot are read as a count of nanoseconds: 1799068184.543564892 gives
    // 1799068184000 + 543.564892 ms.
    m.epochMs = std::atof(line.substr(0, dot).c_str()) * 1000.0 +
                std::atof(line.substr(dot + 1, blank - dot - 1).c_str()) / 1e6;
    m.topic = line.substr(blank + 1, topicEnd == std::string::npos ? std::string::npos : topicEnd - blank - 1);
    if (topicEnd != std::string::npos) m.payload = line.substr(topicEnd + 1);
    messages.push_back(m);
  }
  return messages;
}

}  // namespace bench
