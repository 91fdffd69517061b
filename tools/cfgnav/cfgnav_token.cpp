#include "cfgnav_token.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace cfgnav {
namespace {

using Clock = std::chrono::steady_clock;

const char kWho[] = "the token command";

long long MsUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// "2 s", "1.5 s", "0.25 s", "20 ms": to a hundredth of a second, so that
// the time left of a call of 1 s, taken a moment after it began, reads 1 s.
std::string Duration(long long ms) {
  if (ms < 100) return std::to_string(ms) + " ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ms) / 1000.0);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out + " s";
}

// A spawned command: its process id, the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the command; 0, or the error number.
int Spawn(const std::string& command, Child& child) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Nothing of the tool's (sockets, the output file) reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The tool ignores SIGPIPE and its threads may hold the stop signals: the
  // command starts as a shell would start it. Its own process group lets the
  // time limit end every process it started.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string shell = "sh", dashC = "-c", line = command;
  char* argv[] = {&shell[0], &dashC[0], &line[0], nullptr};
  const int rc = posix_spawn(&child.pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    child.pid = -1;
    return rc;
  }
  child.out = pipeFds[0];
  return 0;
}

// How reading the output ended.
enum class Read { End, TooLarge, TimedOut, Failed };

// Reads the command's standard output to its end, within the limits.
Read ReadOutput(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    const long long left = MsUntil(deadline);
    if (left <= 0) return Read::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return Read::Failed;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, kMaxTokenOutput + 1 - output.size()));
    if (n == 0) return Read::End;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::Failed;
    }
    output.append(buffer, static_cast<size_t>(n));
    if (output.size() > kMaxTokenOutput) return Read::TooLarge;
  }
}

// Waits for the command to exit until `deadline`; whether it did, with its
// status in `status`.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (MsUntil(deadline) <= 0) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Ends the command and every process of its group, and reaps it.
void Kill(pid_t pid, int& status) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string TokenOfOutput(const std::string& output, std::string& value) {
  if (output.empty()) return std::string(kWho) + " printed nothing";
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) return std::string(kWho) + " printed an empty first line";
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) return std::string(kWho) + " printed a control character in its first line";
  }
  value = std::move(line);
  return std::string();
}

std::string RunTokenCommand(const std::string& command, long long timeLimitMs, std::string& out_value) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(1LL, timeLimitMs));
  Child child;
  if (const int err = Spawn(command, child); err != 0)
    return std::string(kWho) + " cannot be started: " + std::strerror(err);
  std::string output;
  const Read read = ReadOutput(child.out, deadline, output);
  close(child.out);
  int status = 0;
  if (read != Read::End || !WaitUntil(child.pid, deadline, status)) {
    Kill(child.pid, status);
    std::fill(output.begin(), output.end(), '\0');
    if (read == Read::TooLarge)
      return std::string(kWho) + " printed more than " + std::to_string(kMaxTokenOutput) + " bytes";
    if (read == Read::Failed) return std::string(kWho) + "'s output cannot be read";
    return std::string(kWho) + " did not finish within " + Duration(std::max(1LL, timeLimitMs));
  }
  std::string problem;
  if (WIFSIGNALED(status)) {
    problem = std::string(kWho) + " was ended by signal " + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = std::string(kWho) + " exited with status " + std::to_string(WEXITSTATUS(status));
  } else {
    problem = TokenOfOutput(output, out_value);
  }
  std::fill(output.begin(), output.end(), '\0');
  return problem;
}

QORWebCredentials TokenCommandCredentials(const std::string& command) {
  return QORWebCredentials([command](const QORWebCredentialQuery& query, std::string& out_authorization) {
    return RunTokenCommand(command, query.timeLimitMs, out_authorization);
  });
}

}  // namespace cfgnav
