#include "tests/support/test_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linekit/line_clock.h"

namespace testing_support {

namespace {

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  return text;
}

}  // namespace

pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

Captured RunWithDescriptorLimit(const std::string& program, const std::vector<std::string>& args, int limit,
                                int timeoutMs) {
  Captured result;
  result.status = -1;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Whatever the test runner left open would count against the limit.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    const rlimit few{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  int status = 0;
  const double giveUp = linekit::MonotonicMs() + timeoutMs;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && linekit::MonotonicMs() < giveUp) linekit::SleepMs(10);
  if (ended == child) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  result.out = ReadToEnd(out[0]);
  result.err = ReadToEnd(err[0]);
  close(out[0]);
  close(err[0]);
  return result;
}

}  // namespace testing_support
