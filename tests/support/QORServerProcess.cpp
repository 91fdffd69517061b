/*
 * Spawns a program with its standard output on a pipe, lets a test read that pipe, and stops the
 * program along with the object; a start that fails leaves both the process id and the descriptor
 * at -1.
 */
#include "QORServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

QORServerProcess::QORServerProcess(std::vector<std::string> args, bool keepStandardError) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int out[2];
  if (argv.size() < 2 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!keepStandardError) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end stayed open, reading would never reach the end of the output.
  close(out[1]);
  if (_pid > 0) {
    _out = out[0];
  } else {
    close(out[0]);
  }
}

QORServerProcess::~QORServerProcess() {
  if (_out >= 0) close(_out);
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  // Reaps the child so that no zombie remains; this lasts until the program has exited.
  waitpid(_pid, nullptr, 0);
}

std::string QORServerProcess::ReadUntil(const std::function<bool(const std::string&)>& done, int waitMs) {
  std::string text;
  if (_out < 0) return text;
  pollfd p{_out, POLLIN, 0};
  char c;
  while (!done(text)) {
    // Reading single bytes leaves everything after the match in the pipe for a later call.
    if (poll(&p, 1, waitMs) <= 0 || read(_out, &c, 1) != 1) break;
    text += c;
  }
  return text;
}
