#include "QORLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

int QORListenOnLoopback(int& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0 here, which makes bind() choose a free one; getsockname() then writes the
  // chosen port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int QORConnectLoopback(int port, int waitMs, int patienceMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us. A zero timeval means no limit at all, so a `waitMs` of 0
  // lets reads and writes block.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  // Any connect failure is retried, not just a refusal. With `patienceMs` 0 the deadline has
  // already passed after the first failure, so there is one attempt.
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// Each successful call takes another port and holds one more descriptor; 0 means that no port
// could be had.
int QORClosedLoopbackPort() {
  // Bound but never listening, and kept open until the process ends: a
  // connection to it is refused, and no other socket (of this process or of
  // a test running beside it) can take the port meanwhile, as it could take a
  // port that was merely closed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  return ntohs(addr.sin_port);
}

namespace {

// Appends what a single read gives, at most 64 KiB. False stands for a timeout, an error and the
// peer's end of stream alike.
bool ReadSome(int fd, std::string& data, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  data.append(buffer, static_cast<size_t>(n));
  return true;
}

// The line end in the search text keeps X-Content-Length from matching. That text is 17 characters
// long, so for "Content-Length: 42" parsing starts just after the colon, strtoul skips the blank
// and the result is 42. A missing field counts as 0.
size_t ContentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

QORRawRequest QORReadRawRequest(int fd, int waitMs) {
  QORRawRequest req;
  std::string data;
  size_t end;
  // The whole buffer is searched again after each read, so a blank line split between two reads is
  // still found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1u << 20) || !ReadSome(fd, data, waitMs)) {
      req.head = data;
      return req;
    }
  }
  req.hasHead = true;
  req.head = data.substr(0, end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the two
  // characters "/a" as target. Without a second space the target stays empty.
  const size_t sp1 = req.head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  if (sp2 != std::string::npos) req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t length = ContentLength(req.head);
  // Body bytes may have arrived in the same read as the head; they are kept here, and the loop
  // below fetches the rest.
  req.body = data.substr(end + 4);
  // The cap of 256 MiB keeps a huge declared length from being allocated up front; the body can
  // still grow beyond it.
  req.body.reserve(std::min<size_t>(length, size_t(256) << 20));
  while (req.body.size() < length && ReadSome(fd, req.body, waitMs)) {
  }
  // Bytes past the declared length stay in the body, hence the comparison with >=.
  req.complete = req.body.size() >= length;
  return req;
}

bool QORSendAll(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process. A short send moves `sent` on and the loop continues from there.
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string QORJsonResponse(int status, const std::string& body, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

QORLoopbackListener::QORLoopbackListener(Script script, int backlog) : _script(std::move(script)) {
  _fd = QORListenOnLoopback(_port, backlog);
  // Without a socket no thread starts and the port stays 0.
  if (_fd >= 0) _thread = std::thread([this] { Loop(); });
}

void QORLoopbackListener::Stop() {
  _stop = true;
  // The join comes before the close, so the loop never polls a descriptor that is closed or
  // already reused. A second call finds nothing left to do.
  if (_thread.joinable()) _thread.join();
  if (_fd >= 0) close(_fd);
  _fd = -1;
}

void QORLoopbackListener::Loop() {
  while (!_stop) {
    pollfd p{_fd, POLLIN, 0};
    // The 20 ms limit is what lets an idle loop notice `_stop`.
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the script runs, so Connections() includes the one in progress.
    const int n = _connections++;
    _script(c, n);
    close(c);
  }
}
