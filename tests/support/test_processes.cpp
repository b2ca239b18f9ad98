/*
 * Runs children beside a test, as other processes would be, and brings their answers or output
 * back over pipes. After each fork the parent closes its copy of the pipe's write end, because a
 * read sees end of file only once the last writer is gone. Children that run no other program
 * leave through _exit or a signal, so the test runner's exit handlers and buffered output are not
 * run or written twice. OtherEnd and TerminalUser hold their child until they are destroyed, then
 * kill and reap it.
 */
#include "tests/support/test_processes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "transponder/serial_link.h"

namespace testing_support {

namespace {

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  return text;
}

// Ids of 0 and below are skipped, since kill would take 0 as the caller's own process group and -1
// as every process it may signal. Resetting pid makes a second call harmless, as when End is
// followed by the destructor.
void EndChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

// The wait is what frees the id: an ended child that is not reaped stays a zombie and still
// answers kill(pid, 0).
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
  // Built before the fork, so the child has only system calls left to make. The pointers borrow
  // from program and args.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Whatever the test runner left open would count against the limit.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    // Descriptors 0 to 2 count too: a limit of 5 leaves the program 3 and 4 to open.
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
    // An exit code is kept as it is; an end by SIGKILL (9) becomes 137.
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

OtherEnd::OtherEnd() {
  int path[2];
  int commands[2];
  if (pipe(path) != 0) return;
  if (pipe(commands) != 0) {
    close(path[0]);
    close(path[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(path[0]);
    close(commands[1]);
    linekit::PtyPair pair;
    const std::string line = pair.Open() == 0 ? pair.SlavePath() + "\n" : "\n";
    if (write(path[1], line.data(), line.size()) < 0) _exit(1);
    close(path[1]);
    uint8_t byte = 0;
    while (read(commands[0], &byte, 1) == 1) pair.Write({byte});
    // Ending here would close the master and hang up the line, so the child stays until EndChild
    // kills it.
    pause();
    _exit(0);
  }
  close(path[1]);
  close(commands[0]);
  commands_ = commands[1];
  char buffer[128] = {};
  const ssize_t n = read(path[0], buffer, sizeof buffer - 1);
  close(path[0]);
  // Drops the newline: 11 bytes read for "/dev/pts/3" give 10 characters, while a lone newline
  // leaves the path empty.
  if (n > 1) slavePath_.assign(buffer, static_cast<size_t>(n - 1));
}

OtherEnd::~OtherEnd() {
  if (commands_ >= 0) close(commands_);
  EndChild(pid_);
}

// 0 means the byte is in the pipe; the child may not have put it on the line yet.
int OtherEnd::Send(uint8_t byte) { return commands_ >= 0 && write(commands_, &byte, 1) == 1 ? 0 : -1; }

pid_t ForkReportingSetUp(const std::function<bool()>& setUp, bool stays, bool& ok) {
  ok = false;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const char answer = setUp() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) < 0) _exit(1);
    if (stays) pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 'n';
  // A child that dies before answering closes the pipe, so the read returns 0 and counts as a no.
  if (pid < 0 || read(ready[0], &answer, 1) != 1) answer = 'n';
  close(ready[0]);
  ok = answer == 'y';
  return pid;
}

std::string AnswerAs(uid_t uid, const std::function<std::string()>& work) {
  int answer[2];
  if (pipe(answer) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const std::string text = work();
    if (write(answer[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(answer[1]);
  // Read before waiting, or a child blocked on a full pipe would never end.
  const std::string text = child < 0 ? std::string() : ReadToEnd(answer[0]);
  close(answer[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return text;
}

TerminalUser::TerminalUser(const std::string& terminal, Way way) {
  pid_ = ForkReportingSetUp(
      [&] {
        if (way == kHasItOpen) return open(terminal.c_str(), O_RDWR | O_NOCTTY) >= 0;
        if (setsid() < 0) return false;
        // A session leader without a terminal that opens one makes it its own.
        const int fd = open(terminal.c_str(), O_RDWR);
        pid_t session = 0;
        // A session's id is its leader's pid, so equality proves the terminal belongs to this
        // child's session.
        const bool own = fd >= 0 && ioctl(fd, TIOCGSID, &session) == 0 && session == getpid();
        if (fd >= 0) close(fd);
        return own;
      },
      true, ready_);
}

TerminalUser::~TerminalUser() { End(); }

void TerminalUser::End() { EndChild(pid_); }

void ExpectLineGivenBack(const linekit::PtyPair& line, const termios& before, const std::string& lockDir) {
  termios after{};
  ASSERT_EQ(tcgetattr(line.Keeper(), &after), 0);
  EXPECT_EQ(linekit::SettingsChanges(before, after), "") << "the line did not get its settings back";
  transponder::SerialLink other = lockDir.empty() ? transponder::SerialLink() : transponder::SerialLink(lockDir);
  EXPECT_EQ(other.Open(line.SlavePath()), 0) << other.LastError();
}

}  // namespace testing_support
