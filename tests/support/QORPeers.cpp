/*
 * Sets up the surroundings of a real peer program and starts it. Scratch directories and
 * certificates are made and removed through shell commands run by QORRunQuiet, while ports come
 * from the loopback helpers. A peer counts as running once its process has started and a trial
 * connection to its port has succeeded.
 */
#include "QORPeers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "QORLoopback.h"

QORScratchDir::QORScratchDir(const std::string& label) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() overwrites the six X in place, so `pattern` becomes
  // the real name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor_" + label + "_XXXXXX";
  if (mkdtemp(&pattern[0])) path = pattern;
}

QORScratchDir::~QORScratchDir() {
  // An empty path means that no directory was made, so there is nothing to remove.
  if (!path.empty()) QORRunQuiet("rm -rf '" + path + "'");
}

bool QORWriteFile(const std::string& path, const std::string& text, int mode) {
  // `mode` applies when the file is created, less the umask; an existing file is emptied and keeps
  // its own mode.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that the descriptor is released after a failed or short write too.
  return close(fd) == 0 && ok;
}

int QORFreeLoopbackPort() {
  int port = 0;
  const int fd = QORListenOnLoopback(port, 1);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

bool QORWaitForPort(int port, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The first attempt is made even when `waitMs` is 0. Each attempt is a real connection that the
  // peer sees open and close without data.
  do {
    const int fd = QORConnectLoopback(port, 1000);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string QORFindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  // PATH comes first, so its match wins over the added system directories.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    struct stat st {};
    // Empty PATH entries are skipped. The regular-file test is needed because a directory can also
    // pass the X_OK check.
    if (end > start && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

bool QORRunQuiet(const std::string& command) {
  // The parentheses make the redirections cover a whole chain of commands, not just its last one.
  return std::system(("(" + command + ") >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

bool QORMakeTestCertificates(const std::string& dir) {
  const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string sign = "openssl x509 -req -days 2 -CAcreateserial";
  // The && chain stops at the first failing step. Order matters: a CA must exist before it signs,
  // and client.ext, written for the first client certificate, is used again for the other one.
  return QORRunQuiet(
      "cd '" + dir + "' && " + key + " -x509 -keyout ca.key -out ca.pem -subj /CN=QOR-Test-CA -days 2 && " + key +
      " -x509 -keyout other-ca.key -out other-ca.pem -subj /CN=QOR-Other-CA -days 2 && " + key +
      " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >server.ext && " + sign +
      " -in server.csr -CA ca.pem -CAkey ca.key -extfile server.ext -out server.pem && " + key +
      " -keyout client.key -out client.csr -subj /CN=qor-test-client && " +
      "printf 'extendedKeyUsage=clientAuth\\n' >client.ext && " + sign +
      " -in client.csr -CA ca.pem -CAkey ca.key -extfile client.ext -out client.pem && " + key +
      " -keyout other-client.key -out other-client.csr -subj /CN=qor-other-client && " + sign +
      " -in other-client.csr -CA other-ca.pem -CAkey other-ca.key -extfile client.ext -out other-client.pem");
}

QORPeerProcess::QORPeerProcess(std::vector<std::string> argv, int port, int waitMs) : _process(std::move(argv), true) {
  // The checks run left to right, so a failed start or a port of 0 gives false without waiting.
  _listening = _process.Running() && port > 0 && QORWaitForPort(port, waitMs);
}
