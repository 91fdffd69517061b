// Cancelling an operation in each phase of its exchange with a loopback
// peer: before the request is sent, while connecting to a listener whose
// accept queue is full, in a TLS handshake the peer never answers, while
// waiting for the answer's first byte, in the middle of the body, and during
// a retry wait. A worker thread runs IsUnique inside a call scope; the caller
// cancels the scope's token once the peer sees the phase, and the time from
// Cancel() to the operation's return is measured. Shared by the tests and
// the benchmarks.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgWebServices.h"
#include "QORLoopback.h"
#include "QORPLMID.h"
#include "QORWebCallScope.h"

namespace qorcancel {

using Phase = QORWebFailure::Phase;
using Clock = std::chrono::steady_clock;

// What the peer saw.
struct Peer {
  std::atomic<bool> reached{false};  // the phase is under way
  std::atomic<bool> closed{false};   // the client closed the held connection
};

// Holds a connection until the client closes it (at most 10 s), noting it.
inline void HoldUntilClosed(int fd, Peer& peer) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      peer.closed = true;
      return;
    }
  }
}

// One phase to cancel in.
struct Case {
  const char* name;
  Phase phase;
};

inline const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"before send", Phase::BeforeSend},    {"connecting", Phase::Connecting}, {"TLS handshake", Phase::TlsHandshake},
      {"first byte", Phase::AwaitingAnswer}, {"mid-body", Phase::Body},         {"retry wait", Phase::RetryWait},
  };
  return cases;
}

// A listener that accepts nothing, its queue filled by connections of its
// own until one of them no longer completes: a connect to it waits for
// ever, its SYN dropped.
class FullListener {
 public:
  FullListener() {
    _fd = QORListenOnLoopback(_port, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    for (int i = 0; i < 16; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      _fillers.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
    }
  }
  ~FullListener() {
    for (int fd : _fillers) close(fd);
    if (_fd >= 0) close(_fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int Port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
  std::vector<int> _fillers;
};

// What one cancelled run gave.
struct Run {
  HRESULT rc = S_OK;      // of the cancelled operation
  QORWebFailure failure;  // the thread's record after it
  double latencyMs = -1;  // from Cancel() to the operation's return
  bool reached = false;   // the peer saw the phase before the cancellation
  bool closed = true;     // a held connection was closed by the client
  int connections = 0;    // connections the peer accepted
  HRESULT next = E_FAIL;  // the thread's next call, to a server that answers
};

inline std::shared_ptr<QORWebTransport> Http(const std::string& url) {
  QORWebSettings s;
  s.baseUrl = url;
  s.totalTimeoutMs = 30000;
  s.connectTimeoutMs = 20000;
  s.retries = 2;
  return QORMakeHttpTransport(s);
}

// Runs IsUnique on a worker thread against the case's peer and cancels it
// once the peer sees the phase.
inline Run RunCase(const Case& c) {
  Peer peer;
  std::string url;
  std::unique_ptr<QORLoopbackListener> listener;
  std::unique_ptr<FullListener> full;
  const std::string okAnswer = QORJsonResponse(200, "{\"isUniqueInDB\": true}");
  auto hold = [&peer](int fd) { HoldUntilClosed(fd, peer); };
  switch (c.phase) {
    case Phase::Connecting:
      full = std::make_unique<FullListener>();
      url = "http://127.0.0.1:" + std::to_string(full->Port());
      break;
    case Phase::TlsHandshake:
      listener = std::make_unique<QORLoopbackListener>([&](int fd) {
        char hello[512];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) > 0 && read(fd, hello, sizeof hello) > 0) peer.reached = true;
        hold(fd);
      });
      url = "https://127.0.0.1:" + std::to_string(listener->Port());
      break;
    case Phase::Body:
      listener = std::make_unique<QORLoopbackListener>([&](int fd) {
        QORReadRawRequest(fd);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
        QORSendAll(fd, head + "{\"isUniqueInDB\": \"" + std::string(1000, 'x'));
        peer.reached = true;
        hold(fd);
      });
      url = listener->Url();
      break;
    case Phase::RetryWait:
      listener = std::make_unique<QORLoopbackListener>([&](int fd) {
        QORReadRawRequest(fd);
        QORSendAll(fd, "HTTP/1.1 503 Busy\r\nRetry-After: 20\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        peer.reached = true;
      });
      url = listener->Url();
      break;
    default:  // before send, first byte
      listener = std::make_unique<QORLoopbackListener>([&](int fd) {
        QORReadRawRequest(fd);
        peer.reached = true;
        hold(fd);
      });
      url = listener->Url();
      break;
  }
  QORLoopbackListener good([&okAnswer](int fd) {
    QORReadRawRequest(fd);
    QORSendAll(fd, okAnswer);
  });

  Run run;
  QORWebCancelToken token;
  if (c.phase == Phase::BeforeSend) token.Cancel();
  Clock::time_point returned;
  std::thread worker([&] {
    QORStandInObject object(QORPLMID::FromPhysicalId("A1B2"));
    unsigned char unique = 0;
    {
      QORWebCallScope scope(QORWebCallScope::Options{Clock::time_point::max(), token, nullptr, Http(url)});
      run.rc = QORCfgConfiguredEntityWebServices::IsUnique(&object, unique);
      returned = Clock::now();
    }
    run.failure = QORCfgWebServices::LastFailure();
    QORWebCallScope scope(
        QORWebCallScope::Options{Clock::time_point::max(), QORWebCancelToken(), nullptr, Http(good.Url())});
    run.next = QORCfgConfiguredEntityWebServices::IsUnique(&object, unique);
  });
  Clock::time_point cancelled = Clock::now();
  if (c.phase != Phase::BeforeSend) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    if (c.phase == Phase::Connecting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      peer.reached = true;
    }
    while (!peer.reached && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for the client to settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.phase == Phase::RetryWait ? 150 : 50));
    cancelled = Clock::now();
    token.Cancel();
  }
  worker.join();
  run.reached = c.phase == Phase::BeforeSend || peer.reached;
  run.latencyMs = std::chrono::duration<double, std::milli>(returned - cancelled).count();
  if (c.phase == Phase::TlsHandshake || c.phase == Phase::AwaitingAnswer || c.phase == Phase::Body) {
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!peer.closed && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.closed = peer.closed;
  }
  if (listener) {
    listener->Stop();
    run.connections = listener->Connections();
  }
  return run;
}

}  // namespace qorcancel
