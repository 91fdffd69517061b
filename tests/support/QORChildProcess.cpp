#include "QORChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<std::string> QORChildEnvironment(const std::vector<std::string>& extra,
                                             const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool dropped = false;
    for (const std::string& prefix : drop) dropped = dropped || var.rfind(prefix, 0) == 0;
    if (!dropped) env.push_back(var);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

QORChildProcess::QORChildProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = env;
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (std::string& e : envv) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (posix_spawn(&_pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) _pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (_pid > 0) {
    _out = out[0];
    _err = err[0];
  } else {
    close(out[0]);
    close(err[0]);
  }
}

QORChildProcess::~QORChildProcess() {
  if (_pid > 0 && !_reaped) {
    kill(_pid, SIGKILL);
    Wait();
  }
  if (_out >= 0) close(_out);
  if (_err >= 0) close(_err);
}

std::string QORChildProcess::FirstLine() {
  std::string line;
  char c;
  pollfd p{_out, POLLIN, 0};
  while (_out >= 0 && poll(&p, 1, 20000) > 0 && read(_out, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  _stdout += line + "\n";
  return line;
}

void QORChildProcess::Signal(int sig) {
  if (_pid > 0 && !_reaped) kill(_pid, sig);
}

QORChildResult QORChildProcess::Wait(std::chrono::milliseconds limit) {
  QORChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int open = (_out >= 0) + (_err >= 0);
  while (open > 0) {
    pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(_pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? _stdout : _stderr).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? _out : _err) = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (_pid > 0 && !_reaped && waitpid(_pid, &status, 0) == _pid) {
    _reaped = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = _stdout;
  r.err = _stderr;
  return r;
}
