// A cpp-httplib server on a free port of 127.0.0.1, for the tests and the
// benchmarks. Header-only: each user compiles cpp-httplib with its own
// options (compression support, for one).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class QORHttplibServer {
 public:
  // `configure` sets the routes and options before the server starts; the
  // constructor returns once it accepts connections.
  explicit QORHttplibServer(const std::function<void(httplib::Server&)>& configure) {
    configure(_server);
    _port = _server.bind_to_any_port("127.0.0.1");
    if (_port < 0) return;
    _thread = std::thread([this] {
      _server.listen_after_bind();
      _ended = true;
    });
    while (!_server.is_running() && !_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for the connections in progress (kept-alive ones until their
  // keep-alive timeout).
  ~QORHttplibServer() {
    _server.stop();
    if (_thread.joinable()) _thread.join();
  }
  QORHttplibServer(const QORHttplibServer&) = delete;
  QORHttplibServer& operator=(const QORHttplibServer&) = delete;

  int Port() const { return _port; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }

 private:
  httplib::Server _server;
  int _port = -1;
  std::atomic<bool> _ended{false};
  std::thread _thread;
};
