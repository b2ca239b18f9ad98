/*
 * Runs a child with its stdout and stderr on non-blocking pipes and gathers what it writes in two
 * strings that only grow. Start comes first; after it the line readers pump stdout as they wait,
 * and WaitExit pumps both pipes. Lines are searched for in the gathered text, so taking one
 * removes nothing from StdoutText. Once WaitExit or Running has reaped the child, exited_ keeps
 * its pid from being signalled or waited for again.
 */
#include "linekit/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "linekit/line_clock.h"

namespace linekit {

SimProcess::~SimProcess() {
  if (Running()) {
    Signal(SIGTERM);
    if (WaitExit(2000) < 0) {
      Signal(SIGKILL);
      // SIGKILL cannot be caught; this wait is there to reap the child, so that no zombie stays
      // behind.
      WaitExit(2000);
    }
  }
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

int SimProcess::Start(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingDirectory) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // dup2 makes copies without the close-on-exec flag, so these two outlive execv while the
    // pipes' own descriptors close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Failures past the fork reach the caller as exit code 126 (directory) or 127 (program), not
    // through Start's result.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or the pipes would never report the end of output.
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
  fcntl(stdout_, F_SETFL, O_NONBLOCK);
  fcntl(stderr_, F_SETFL, O_NONBLOCK);
  return pid_ > 0 ? 0 : -1;
}

size_t SimProcess::WaitForLineEnd(size_t from, int timeoutMs) {
  const double giveUp = MonotonicMs() + timeoutMs;
  while (outText_.find('\n', from) == std::string::npos && MonotonicMs() < giveUp) {
    pollfd pfd{stdout_, POLLIN, 0};
    if (poll(&pfd, 1, 20) > 0) Drain(stdout_, outText_);
    // A hang-up means no writer is left, and Drain has just read the rest, so a last complete line
    // is still found below.
    if (pfd.revents & POLLHUP) break;
  }
  return outText_.find('\n', from);
}

std::string SimProcess::ReadFirstLine(int timeoutMs) {
  const size_t end = WaitForLineEnd(0, timeoutMs);
  return end == std::string::npos ? std::string() : outText_.substr(0, end);
}

std::string SimProcess::TakeLine(int timeoutMs) {
  const size_t end = WaitForLineEnd(taken_, timeoutMs);
  if (end == std::string::npos) return {};
  std::string line = outText_.substr(taken_, end - taken_);
  taken_ = end + 1;
  return line;
}

void SimProcess::Signal(int number) {
  if (pid_ > 0 && !exited_) kill(pid_, number);
}

int SimProcess::WaitExit(int timeoutMs) {
  const double giveUp = MonotonicMs() + timeoutMs;
  while (!exited_) {
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    if (done < 0 || MonotonicMs() >= giveUp) return -1;
    // Keep the pipes flowing, or a chatty child could block on a full one.
    Drain(stdout_, outText_);
    Drain(stderr_, errText_);
    SleepMs(5);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool SimProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

double SimProcess::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in brackets may hold blanks: the fields after it are counted from its end.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping the bracket and a blank makes field 3, the state, the first one read; 14 and 15 are
  // user and system time in clock ticks. At 100 ticks a second, 150 and 50 make 2 s.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = -1, system = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  if (user < 0 || system < 0) return -1;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string SimProcess::StdoutText() {
  Drain(stdout_, outText_);
  return outText_;
}

std::string SimProcess::StderrText() {
  Drain(stderr_, errText_);
  return errText_;
}

void SimProcess::Drain(int fd, std::string& into) {
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An empty pipe gives -1 here instead of blocking; 0 is the end of output.
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace linekit
