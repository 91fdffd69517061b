// Raw loopback servers for the tests, the benchmarks and the fuzz targets: a
// listener on a free port of 127.0.0.1 that hands each connection to a
// script, the pieces a script needs to read a request and write an answer
// byte for byte, and a client connection.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A socket listening on 127.0.0.1 at a free port (set in `port`), or -1.
int QORListenOnLoopback(int& port, int backlog = 16);

// A loopback port that refuses connections for the rest of the process: bound,
// never listening, held open so that nothing else can take it.
int QORClosedLoopbackPort();

// A client connection to 127.0.0.1:`port` whose sends and receives each wait
// at most `waitMs`, or -1. A refused connect is tried again for up to
// `patienceMs` (a machine short of local ports recovers within moments).
int QORConnectLoopback(int port, int waitMs = 10000, int patienceMs = 0);

// One HTTP/1.1 request as read from a connection.
struct QORRawRequest {
  std::string method, target, body;
  std::string head = {};  // the request line and the header fields, without the blank line
  bool hasHead = false;   // the head arrived (else `head` holds what did)
  bool complete = false;  // the head and a body of its Content-Length arrived
};

// Reads one request: the head, then a body of its Content-Length. Each read
// waits at most `waitMs` (a silent client does not hang the server); a head
// over 1 MiB is not read further.
QORRawRequest QORReadRawRequest(int fd, int waitMs = 5000);

// Writes all the bytes unless the peer goes away; false then.
bool QORSendAll(int fd, const char* data, size_t size);
inline bool QORSendAll(int fd, const std::string& bytes) { return QORSendAll(fd, bytes.data(), bytes.size()); }

// An answer with a JSON body, Content-Length and "Connection: close".
std::string QORJsonResponse(int status, const std::string& body, const std::string& reason = "X");

// Accepts connections on a loopback port one at a time and runs the script on
// each (with its number, from 0), closing it afterwards. Stop(), or the
// destructor, waits for the running script and ends the listener.
class QORLoopbackListener {
 public:
  using Script = std::function<void(int fd, int connection)>;
  explicit QORLoopbackListener(Script script, int backlog = 16);
  explicit QORLoopbackListener(const std::function<void(int fd)>& script, int backlog = 16)
      : QORLoopbackListener([script](int fd, int) { script(fd); }, backlog) {}
  ~QORLoopbackListener() { Stop(); }
  QORLoopbackListener(const QORLoopbackListener&) = delete;
  QORLoopbackListener& operator=(const QORLoopbackListener&) = delete;

  void Stop();
  int Port() const { return _port; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  // Connections accepted so far.
  int Connections() const { return _connections; }

 private:
  void Loop();

  Script _script;
  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  std::thread _thread;
};
