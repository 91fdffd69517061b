#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Longest wait for a byte of the request; the client sends it at once.
constexpr int kReadWaitMs = 1000;
constexpr size_t kMaxRequestHead = 64 << 10;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

bool ReadSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kReadWaitMs) <= 0) return false;
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

// The declared body length of a request head, 0 when none.
size_t ContentLength(const std::string& head) {
  static const char kName[] = "\r\ncontent-length:";
  for (size_t i = 0; i + sizeof kName - 1 <= head.size(); ++i) {
    if (strncasecmp(head.c_str() + i, kName, sizeof kName - 1) == 0)
      return std::strtoul(head.c_str() + i + sizeof kName - 1, nullptr, 10);
  }
  return 0;
}

// Reads one whole request (head and body) so that closing afterwards never
// resets the connection under the client's feet; returns its head.
std::string ReadRequest(int fd) {
  std::string data;
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxRequestHead || !ReadSome(fd, data)) return data;
  }
  const std::string head = data.substr(0, end + 4);
  const size_t want = head.size() + ContentLength(head);
  while (data.size() < want && ReadSome(fd, data)) {
  }
  return head;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The client may close early (an answer too large): no SIGPIPE.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

LoopbackPeer::LoopbackPeer() {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listener < 0) Die("socket");
  const int on = 1;
  setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (listen(_listener, 16) != 0) Die("listen");
  socklen_t length = sizeof address;
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) Die("getsockname");
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _thread.join();
  close(_listener);
}

std::string LoopbackPeer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }

void LoopbackPeer::Script(std::vector<std::string> replies) {
  std::lock_guard<std::mutex> lock(_mutex);
  _replies = std::move(replies);
  _requests.clear();
  _served = 0;
}

std::vector<std::string> LoopbackPeer::Requests() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

void LoopbackPeer::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_stop) return;
    }
    pollfd p{_listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client that stops reading cannot hold the peer.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    Answer(fd);
    close(fd);
  }
}

void LoopbackPeer::Answer(int fd) {
  const std::string head = ReadRequest(fd);
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(head);
    if (!_replies.empty()) reply = _replies[std::min(_served, _replies.size() - 1)];
    ++_served;
  }
  WriteAll(fd, reply);
  // The end of the answer is the end of the connection.
  shutdown(fd, SHUT_WR);
}
