// A server started as a child process for a test: its standard output read
// through a pipe until it says where it listens, stopped with SIGTERM when
// this goes away.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class QORServerProcess {
 public:
  // Starts `argv` (argv[0] looked up in PATH), its standard error on
  // /dev/null unless `keepStandardError`. Nothing runs when it cannot start.
  explicit QORServerProcess(std::vector<std::string> argv, bool keepStandardError = false);
  ~QORServerProcess();
  QORServerProcess(const QORServerProcess&) = delete;
  QORServerProcess& operator=(const QORServerProcess&) = delete;

  // Reads standard output until `done(text so far)` holds, the output ends
  // or nothing comes for `waitMs`; the text read.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, int waitMs = 10000);
  bool Running() const { return _pid > 0; }

 private:
  pid_t _pid = -1;
  int _out = -1;
};
