// Real peers a test starts on loopback (a proxy, a web server, a KDC): a
// scratch directory, a free port, the program's path, a wait until the peer
// listens, and throw-away certificates made with the openssl tool.
#pragma once

#include <string>
#include <vector>

#include "QORServerProcess.h"

// A fresh directory under the test's temporary directory, mode 0700, removed
// with everything in it when this goes away. Empty `path` when it could not
// be made.
class QORScratchDir {
 public:
  explicit QORScratchDir(const std::string& label);
  ~QORScratchDir();
  QORScratchDir(const QORScratchDir&) = delete;
  QORScratchDir& operator=(const QORScratchDir&) = delete;
  // `name` inside the directory.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Writes `text` to `path` with `mode`; false on failure.
bool QORWriteFile(const std::string& path, const std::string& text, int mode = 0600);

// A port of 127.0.0.1 that was free a moment ago (bound, read, closed): for
// peers that take their port from a configuration file.
int QORFreeLoopbackPort();

// Whether 127.0.0.1:`port` accepts a connection within `waitMs`.
bool QORWaitForPort(int port, int waitMs = 10000);

// The full path of `program` in PATH, /usr/sbin or /sbin; "" when none.
std::string QORFindProgram(const std::string& program);

// Runs `command` through /bin/sh with its output on /dev/null; whether it
// exited 0. For the certificate and realm set-up only.
bool QORRunQuiet(const std::string& command);

// Throw-away certificates in `dir`, made with the openssl tool:
//   ca.pem, ca.key            a CA
//   server.pem, server.key    a server certificate from it for 127.0.0.1 and localhost
//   client.pem, client.key    a client certificate from it (CN qor-test-client)
//   other-ca.pem              another CA; other-client.pem, other-client.key from it
// Keys are unencrypted P-256. False when the tool could not make them.
bool QORMakeTestCertificates(const std::string& dir);

// A peer program run in the foreground for the test, stopped with SIGTERM
// when this goes away; its standard error kept for a failing test.
class QORPeerProcess {
 public:
  // Starts `argv` (argv[0] a full path) and waits for 127.0.0.1:`port` to
  // accept; Running() false when it did not.
  QORPeerProcess(std::vector<std::string> argv, int port, int waitMs = 10000);
  bool Running() const { return _listening; }

 private:
  QORServerProcess _process;
  bool _listening = false;
};
