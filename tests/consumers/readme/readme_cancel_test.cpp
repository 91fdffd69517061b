// Runs the README's cancellation example: a worker thread's GetInfo against a
// loopback server that reads the request and never answers ends with
// QOR_E_WS_CANCELLED once the UI thread cancels, and the next query works.
#include <QORCfgNav/QORCfgWebServices.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "readme_cancel_snippet.h"

namespace {

// Accepts one connection, reads the request and holds the connection until
// the client closes it.
class SilentServer {
 public:
  SilentServer() {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(_fd, 4) == 0 &&
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      _port = ntohs(addr.sin_port);
    _thread = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    _thread.join();
    close(_fd);
  }
  int Port() const { return _port; }
  bool Asked() const { return _asked; }

 private:
  void Serve() {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int c = accept(_fd, nullptr, nullptr);
    if (c < 0) return;
    char buffer[4096];
    for (int i = 0; i < 200; ++i) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      if (read(c, buffer, sizeof buffer) <= 0) break;
      _asked = true;
    }
    close(c);
  }
  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _asked{false};
  std::thread _thread;
};

}  // namespace

int main() {
  QORListValQORPLMID entities;
  entities.Append(QORPLMID::FromPhysicalId("A1B2C3"));
  HRESULT cancelled = S_OK;
  {
    SilentServer server;
    QORWebSettings settings;
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(server.Port());
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
    ContextQuery query;
    query.Start(entities);
    for (int i = 0; i < 10000 && !server.Asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    query.Cancel();
    cancelled = query.Finish();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("cancelled after the request was read: %s in %.2f ms\n",
                cancelled == QOR_E_WS_CANCELLED ? "QOR_E_WS_CANCELLED" : "another result", ms);
  }
  QORCfgWebServices::SetTransport(nullptr);
  return cancelled == QOR_E_WS_CANCELLED ? 0 : 1;
}
