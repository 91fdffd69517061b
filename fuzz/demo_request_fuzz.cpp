// Feeds arbitrary bytes as what a client sends to the demo server: request
// line, header fields, chunked framing, compressed bodies. The server runs in
// this process and each input goes over a fresh loopback connection, so the
// whole path is exercised: the HTTP parser, the header checks, the body
// decoding, the answers and the budgets. Whatever the server sends back must
// be an HTTP answer.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "QORLoopback.h"
#include "demo_data.h"
#include "demo_server.h"

namespace {

int StartServer() {
  cfgnav::DemoServerLimits limits;
  // Small enough that inputs cannot make a run spend its memory on bodies.
  limits.maxRequestBytes = 1 << 20;
  limits.budgetBytes = 16 << 20;
  limits.requestDeadline = std::chrono::milliseconds(2000);
  static cfgnav::DemoServer server(cfgnav::EmbeddedDataSet(), limits);
  std::string error;
  if (!server.Start(0, error)) std::abort();
  return server.Port();
}

int Connect(int port) {
  // A machine short of local ports recovers within moments.
  const int fd = QORConnectLoopback(port, 5000, 5000);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = StartServer();
  const int fd = Connect(port);
  // The server may answer before it has read everything (413, 431) and stop
  // reading: a failed send is not an error.
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The end of the request: the server answers or closes at once.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  // Closed with a reset: no connection is left waiting out its time, so
  // millions of runs do not use up the local ports.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  if (!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  if (!answer.empty() && answer.find("\r\n\r\n") == std::string::npos) std::abort();
  return 0;
}
