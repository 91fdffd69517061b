// The demo server: the seven endpoints of the configuration services,
// answered from a data set (demo_answers.h), on 127.0.0.1 only, with a
// deadline and a budget per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "demo_data.h"

namespace cfgnav {

// Largest request body accepted by default, counted after removing the
// chunked framing and after decoding a compressed body (larger ones get 413):
// room for a million ids in one request.
constexpr size_t kMaxRequestBytes = size_t(32) << 20;

// What the server grants one connection, so that slow or greedy clients
// cannot take it from the others.
struct DemoServerLimits {
  // Time for the whole request (header and body) to arrive, counted from the
  // connection's acceptance, however the bytes trickle in; a request still
  // incomplete then gets 408 and the connection is closed.
  std::chrono::milliseconds requestDeadline{10000};
  // Largest request body, as kMaxRequestBytes.
  size_t maxRequestBytes = kMaxRequestBytes;
  // Time for the client to take the whole answer.
  std::chrono::milliseconds answerDeadline{30000};
  // Bytes held for clients over all connections: request bodies being read,
  // answers being computed (reckoned from their request's size) and answers
  // not yet sent. A request whose body, work or answer does not fit in what
  // is left gets 503 with Retry-After instead; one whose body is larger than
  // the whole budget gets 413, as no wait would let it in. A body's share is
  // given back before its work is reckoned (at most the whole budget), so an
  // idle server answers any body within the cap. Answers of a few KiB are
  // always sent.
  size_t budgetBytes = size_t(256) << 20;
  // Connections served at once. When they are all taken, a new connection
  // drops the one that has waited longest without sending its whole request;
  // it gets 503 only when every connection has sent its request. Start raises
  // the process's open-file limit towards this when it is lower.
  int maxConnections = 4096;
};

class DemoServer {
 public:
  explicit DemoServer(DataSet data);
  DemoServer(DataSet data, const DemoServerLimits& limits);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds 127.0.0.1 on `port` (0: a free port) and serves on a background
  // thread. False, with a reason, when the port cannot be bound.
  bool Start(int port, std::string& error);
  // Stops serving and waits for the thread; also done by the destructor.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  const DataSet& Data() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace cfgnav
