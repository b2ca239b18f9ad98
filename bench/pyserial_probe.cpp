/*
 * Runs a child process and reads its standard output through a pipe, one line at a time. Start
 * spawns the child and keeps the read end; NextLine collects chunks in pending_ and cuts lines
 * from them; Finish closes the pipe and reaps the child. A value of -1 in child_ or output_ means
 * there is nothing left to reap or read, which lets the destructor call Finish again after an
 * explicit call.
 */
#include "bench/pyserial_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "linekit/line_clock.h"

extern char** environ;

namespace bench {

using linekit::kNsPerMs;
using linekit::MonotonicNs;

PyserialProbe::~PyserialProbe() {
  if (child_ > 0) kill(child_, SIGTERM);
  Finish();
}

int PyserialProbe::Start(const std::string& python, const std::string& script, const std::string& device, int frames) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    lastError_ = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made by dup2 does not inherit that flag, so the
  // child keeps the pipe only as its stdout.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);

  const std::string count = std::to_string(frames);
  std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(device.c_str()), const_cast<char*>(count.c_str()), nullptr};
  const int rc = posix_spawn(&child_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or read would never report end of file after the child
  // exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    child_ = -1;
    lastError_ = python + ": " + std::strerror(rc);
    return -1;
  }
  output_ = pipeFds[0];
  return 0;
}

int PyserialProbe::NextLine(std::string* line, int timeoutMs) {
  const int64_t deadline = MonotonicNs() + timeoutMs * kNsPerMs;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return 0;
    }
    if (output_ < 0) {
      lastError_ = "the probe's output has ended";
      return -1;
    }
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) {
      lastError_ = "no answer from the probe";
      return -1;
    }
    pollfd pfd{output_, POLLIN, 0};
    // Rounds up to whole milliseconds: with 0.3 ms left, poll waits 1 ms instead of returning at
    // once and spinning until the deadline.
    const int ready = poll(&pfd, 1, static_cast<int>((left + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno != EINTR) {
      lastError_ = std::strerror(errno);
      return -1;
    }
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = read(output_, chunk, sizeof chunk);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Lines already buffered are still handed out after this; the ended-output error comes only
      // once pending_ holds no newline.
      close(output_);
      output_ = -1;
    }
  }
}

int PyserialProbe::Finish() {
  // Closing before waitpid keeps a child blocked on a full pipe from stalling the wait; unread
  // output is lost.
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
  if (child_ <= 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(child_, &status, 0);
  } while (done < 0 && errno == EINTR);
  child_ = -1;
  if (done < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace bench
