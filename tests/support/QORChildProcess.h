// A program run as a child process for a test, the way a script runs it:
// standard input on /dev/null, standard output and error read through pipes,
// in an environment the test chooses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// How a child process ended and what it wrote.
struct QORChildResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not run
  std::string out, err;
};

// This process's environment without the variables whose names start with
// one of `drop`, followed by `extra` ("NAME=value").
std::vector<std::string> QORChildEnvironment(const std::vector<std::string>& extra,
                                             const std::vector<std::string>& drop = {"QOR_"});

class QORChildProcess {
 public:
  // Starts `program` (a full path) with `args` and the environment `env`.
  // Nothing runs (Pid() is -1) when it cannot start.
  QORChildProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env);
  // Kills (SIGKILL) and reaps a process not yet waited for.
  ~QORChildProcess();
  QORChildProcess(const QORChildProcess&) = delete;
  QORChildProcess& operator=(const QORChildProcess&) = delete;

  // Reads standard output up to the first line end (or 20 s without a
  // byte); the line without its end. What Wait() returns includes it.
  std::string FirstLine();
  void Signal(int sig);
  pid_t Pid() const { return _pid; }

  // Collects the output until the process closes it, killing the process
  // (SIGKILL) once `limit` has passed, and reaps it.
  QORChildResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _out = -1, _err = -1;
  std::string _stdout, _stderr;
};

// Runs `program` with `args` in the environment `env` to its end (killed
// after `limit`).
inline QORChildResult QORRunChild(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return QORChildProcess(program, args, env).Wait(limit);
}
