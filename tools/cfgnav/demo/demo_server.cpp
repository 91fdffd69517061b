// The demo server's connection handling: accepting, reading each request
// within its limits, sending its answer, the budget of bytes held for
// clients, and making room when the server is full.
#include "demo_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "demo_answers.h"
#include "demo_encoding.h"

namespace cfgnav {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The request line and header fields together.
constexpr uint32_t kMaxHeaderBytes = 16 << 10;
// What the read buffer may hold at once: the header, or one piece of the body.
constexpr size_t kMaxBufferedBytes = 64 << 10;
// After an answer the server stops sending and reads what the client still
// sends, for at most this long, before it closes: closing with unread bytes
// would reset the connection and could destroy the answer before the client
// reads it (a client told 413 in the middle of its upload is the usual case).
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = size_t(4) << 20;
// What computing an answer holds per byte of its request body, at most: the
// parsed body, the ids read from it and the answer being written.
constexpr size_t kWorkPerBodyByte = 12;
// Answers this small are sent whatever the budget holds.
constexpr size_t kUncountedAnswerBytes = 4 << 10;

std::string_view View(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Whether a Transfer-Encoding value names no coding but chunked (or none).
bool OnlyChunked(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view coding = Trim(value.substr(0, comma));
    if (!coding.empty() && !EqualsNoCase(coding, "chunked")) return false;
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
  }
  return true;
}

const boost::system::error_category& HttpCategory() { return make_error_code(http::error::bad_method).category(); }

class Session;

// The connections whose request has not arrived in full, oldest first: when
// the server is full, the oldest of them makes room for a new connection.
class WaitingList {
 public:
  using Place = std::list<std::weak_ptr<Session>>::iterator;
  // `place` is the session's own and is only read or written under the lock.
  void Add(std::weak_ptr<Session> session, std::optional<Place>& place) {
    std::lock_guard<std::mutex> lock(_mutex);
    place = _waiting.insert(_waiting.end(), std::move(session));
  }
  // Idempotent: `place` is cleared once the session has left the list.
  void Remove(std::optional<Place>& place) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (place) _waiting.erase(*place);
    place.reset();
  }
  // Takes the oldest session still alive off the list; null when none.
  std::shared_ptr<Session> TakeOldest();

 private:
  std::mutex _mutex;
  std::list<std::weak_ptr<Session>> _waiting;
};

// Bytes held for clients over all connections: request bodies being read and
// answers not yet handed to the system. This is what clients that send large
// requests, or do not read their answers, can make the server hold.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : _limit(limit) {}
  bool Full() const { return _held.load() >= _limit; }
  size_t Limit() const { return _limit; }
  // Takes `bytes` from the budget; false when they do not fit.
  bool Take(size_t bytes) {
    size_t held = _held.load();
    do {
      if (bytes > _limit - std::min(held, _limit)) return false;
    } while (!_held.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void Give(size_t bytes) { _held -= bytes; }

 private:
  const size_t _limit;
  std::atomic<size_t> _held{0};
};

// A request body that takes its bytes from the budget as it grows, in steps,
// and gives them back when it is released or destroyed. A body that does not
// fit ends the read with not_enough_memory.
struct BudgetedBody {
  struct value_type {
    value_type() = default;
    value_type(value_type&& o) noexcept
        : text(std::move(o.text)), budget(o.budget), held(std::exchange(o.held, 0)), neverFits(o.neverFits) {}
    value_type& operator=(value_type&& o) noexcept {
      Release();
      text = std::move(o.text);
      budget = o.budget;
      held = std::exchange(o.held, 0);
      neverFits = o.neverFits;
      return *this;
    }
    ~value_type() { Release(); }
    void Release() {
      if (budget) budget->Give(std::exchange(held, 0));
    }
    // Makes room for `size` bytes in all; false when the budget has none
    // now, or (`neverFits`) could never have.
    bool Hold(size_t size) {
      if (!budget || size <= held) return true;
      neverFits = size > budget->Limit();
      if (neverFits) return false;
      const size_t step = std::max(size - held, size_t(64) << 10);
      if (!budget->Take(step)) return false;
      held += step;
      return true;
    }
    std::string text;
    ByteBudget* budget = nullptr;
    size_t held = 0;
    bool neverFits = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : _body(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length) return;
      if (!_body.Hold(static_cast<size_t>(*length))) return ec.assign(ENOMEM, boost::system::generic_category());
      _body.text.reserve(static_cast<size_t>(*length));
    }
    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      const size_t size = _body.text.size(), extra = net::buffer_size(buffers);
      if (!_body.Hold(size + extra)) {
        ec.assign(ENOMEM, boost::system::generic_category());
        return 0;
      }
      _body.text.resize(size + extra);
      net::buffer_copy(net::buffer(&_body.text[size], extra), buffers);
      return extra;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& _body;
  };
};

// What the whole server shares with its connections.
struct Shared {
  Shared(DataSet d, const DemoServerLimits& l) : data(std::move(d)), limits(l), budget(l.budgetBytes) {}
  const DataSet data;
  const DemoServerLimits limits;
  std::atomic<int> connections{0};
  WaitingList waiting;
  ByteBudget budget;
};

DemoReply Busy() { return ErrorReply(503, "server busy"); }
// A request that no wait would let in: a retry would fail the same way.
DemoReply BeyondBudget() { return ErrorReply(413, "request body larger than the server's memory budget"); }

// One connection: one request, one answer, then close. Its strand runs one of
// its handlers at a time; one timer carries the phase's deadline.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A counted connection holds one of the server's connection places.
  Session(Shared& shared, tcp::socket socket, bool counted)
      : _shared(shared),
        _socket(std::move(socket)),
        _timer(_socket.get_executor()),
        _buffer(kMaxBufferedBytes),
        _counted(counted) {
    if (_counted) ++_shared.connections;
  }
  ~Session() {
    _shared.budget.Give(_held);
    _shared.waiting.Remove(_waitingAt);
    if (_counted) --_shared.connections;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  tcp::socket::executor_type Executor() { return _socket.get_executor(); }

  // Serves the connection.
  void Run() {
    _shared.waiting.Add(weak_from_this(), _waitingAt);
    Arm(_shared.limits.requestDeadline);
    _parser.emplace();
    _parser->get().body().budget = &_shared.budget;
    _parser->header_limit(kMaxHeaderBytes);
    _parser->body_limit(std::uint64_t(_shared.limits.maxRequestBytes));
    http::async_read_header(_socket, _buffer, *_parser,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Answers at once without reading the request (too many connections).
  void Refuse(int status, const char* reason) { Answer(ErrorReply(status, reason)); }

  // Drops the connection to make room for a new one, unless its request has
  // arrived in the meantime.
  void Evict() {
    if (_phase == Phase::kReading) Close();
  }

  // Whether its place is taken by a waiting list.
  friend class WaitingList;

 private:
  enum class Phase { kReading, kAnswering, kLingering, kClosed };

  // The phase's deadline; a timer that fired for an earlier phase is ignored.
  void Arm(std::chrono::steady_clock::duration after) {
    const unsigned generation = ++_generation;
    _timer.expires_after(after);
    _timer.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (!ec && generation == self->_generation) self->OnDeadline();
    });
  }

  void OnDeadline() {
    if (_phase == Phase::kReading) {
      // The pending read ends with operation_aborted and answers 408. A read
      // step of the composed read that was already complete when the cancel
      // came is not cancelled, and the next one waits for the client again:
      // the cancel is repeated until the read has ended.
      _timedOut = true;
      error_code ignored;
      _socket.cancel(ignored);
      Arm(std::chrono::milliseconds(100));
    } else {
      Close();
    }
  }

  // Maps a failed read to its answer; a client that went away gets none.
  void OnReadError(error_code ec) {
    if (_timedOut) return Answer(ErrorReply(408, "request not received in time"));
    if (ec == http::error::body_limit) return Answer(ErrorReply(413, "request body too large"));
    if (ec == http::error::header_limit) return Answer(ErrorReply(431, "request header too large"));
    if (ec == boost::system::errc::not_enough_memory)
      return Answer(_parser->get().body().neverFits ? BeyondBudget() : Busy());
    // A client that closed or reset its side, or a failure of the socket:
    // nobody to answer.
    if (ec.category() != HttpCategory() || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::short_read || ec == http::error::bad_alloc)
      return Close();
    Answer(ErrorReply(400, "bad request"));
  }

  void OnHeader(error_code ec) {
    if (ec || _timedOut) return OnReadError(ec);
    const auto& req = _parser->get();
    _gzip = AcceptsGzip(View(req[http::field::accept_encoding]));
    const std::string_view encoding = Trim(View(req[http::field::content_encoding]));
    if (!encoding.empty() && !EqualsNoCase(encoding, "identity") && !IsGzipName(encoding) &&
        !EqualsNoCase(encoding, "deflate"))
      return Answer(ErrorReply(415, "unsupported request content encoding"));
    _compressed = !encoding.empty() && !EqualsNoCase(encoding, "identity");
    // Only the chunked framing is undone: a body under another transfer
    // coding ("gzip, chunked") would be read as if it had none.
    if (!OnlyChunked(View(req[http::field::transfer_encoding])))
      return Answer(ErrorReply(501, "unsupported transfer coding"));
    if (_parser->is_done()) return Process();
    if (req.version() >= 11 && EqualsNoCase(Trim(View(req[http::field::expect])), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(_socket, net::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](error_code ec, size_t) {
                                if (ec || self->_timedOut) return self->OnReadError(ec);
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(_socket, _buffer, *_parser, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Process();
    });
  }

  void Process() {
    auto& req = _parser->get();
    _head = req.method() == http::verb::head;
    DemoReply reply;
    {
      // The body's bytes are counted from here on as part of the work: its
      // share of the budget goes back first, so that a body the budget let in
      // is not also charged for its work on top.
      std::string body = std::move(req.body().text);
      req.body().Release();
      // No room for another answer: none is computed.
      if (_shared.budget.Full()) return Answer(Busy());
      if (_compressed) {
        std::string decoded;
        const int status = Inflate(body, _shared.limits.maxRequestBytes, decoded);
        if (status == 413) return Answer(ErrorReply(413, "request body too large"));
        if (status) return Answer(ErrorReply(400, "malformed compressed request body"));
        body = std::move(decoded);
      }
      // The parse of the body and the answer being written are held too.
      const size_t work = body.size() > kUncountedAnswerBytes ? kWorkPerBodyByte * body.size() : 0;
      if (!_shared.budget.Take(std::min(work, _shared.limits.budgetBytes))) return Answer(Busy());
      reply =
          AnswerRequest(_shared.data, std::string(View(req.method_string())), std::string(View(req.target())), body);
      _shared.budget.Give(std::min(work, _shared.limits.budgetBytes));
    }
    Answer(std::move(reply));
  }

  void Answer(DemoReply reply) {
    _shared.waiting.Remove(_waitingAt);
    _phase = Phase::kAnswering;
    Arm(_shared.limits.answerDeadline);
    _response.emplace();
    _response->version(_parser && _parser->is_header_done() ? _parser->get().version() : 11);
    _response->set(http::field::content_type, "application/json");
    _response->set(http::field::connection, "close");
    if (_parser && _parser->is_header_done()) _response->set(http::field::vary, "Accept-Encoding");
    bool gzip = Encode(reply);
    // Answers of a few KiB, refusals among them, are not counted: the system
    // takes them at once.
    const size_t size = _head ? 0 : reply.body.size();
    if (size > kUncountedAnswerBytes && !_shared.budget.Take(size)) {
      reply = Busy();
      gzip = Encode(reply);
    } else if (size > kUncountedAnswerBytes) {
      _held = size;
    }
    _response->result(static_cast<unsigned>(reply.status));
    if (reply.status == 503) _response->set(http::field::retry_after, "1");
    if (gzip) _response->set(http::field::content_encoding, "gzip");
    _response->content_length(reply.body.size());
    if (!_head) _response->body() = std::move(reply.body);
    http::async_write(_socket, *_response, [self = shared_from_this()](error_code ec, size_t) {
      self->_shared.budget.Give(std::exchange(self->_held, 0));
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Compresses the body when the client accepts it; whether it did.
  bool Encode(DemoReply& reply) const {
    std::string compressed;
    if (!_gzip || !Gzip(reply.body, compressed)) return false;
    reply.body = std::move(compressed);
    return true;
  }

  // Sends the end of the stream, then reads and drops what still arrives
  // until the client closes, for a bounded time and amount.
  void Linger() {
    _phase = Phase::kLingering;
    _response.reset();
    _parser.reset();
    error_code ignored;
    _socket.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger);
    _drain.reset(new char[16 << 10]);
    Drain();
  }

  void Drain() {
    _socket.async_read_some(net::buffer(_drain.get(), 16 << 10), [self = shared_from_this()](error_code ec, size_t n) {
      self->_drained += n;
      if (ec || self->_drained > kMaxLingerBytes) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (_phase == Phase::kClosed) return;
    _shared.waiting.Remove(_waitingAt);
    _phase = Phase::kClosed;
    ++_generation;
    error_code ignored;
    _timer.cancel();
    _socket.close(ignored);
  }

  Shared& _shared;
  tcp::socket _socket;
  net::steady_timer _timer;
  boost::beast::flat_buffer _buffer;
  std::optional<http::request_parser<BudgetedBody>> _parser;
  std::optional<http::response<http::string_body>> _response;
  std::unique_ptr<char[]> _drain;
  std::optional<WaitingList::Place> _waitingAt;
  size_t _drained = 0;
  size_t _held = 0;  // bytes taken from the answer budget
  unsigned _generation = 0;
  Phase _phase = Phase::kReading;
  bool _counted = false, _timedOut = false, _gzip = false, _compressed = false, _head = false;
};

std::shared_ptr<Session> WaitingList::TakeOldest() {
  std::lock_guard<std::mutex> lock(_mutex);
  // A session being destroyed cannot be locked any more; its destructor
  // takes it off the list.
  for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
    std::shared_ptr<Session> oldest = it->lock();
    if (!oldest) continue;
    _waiting.erase(it);
    oldest->_waitingAt.reset();
    return oldest;
  }
  return nullptr;
}

// Drops the connection that has waited longest for its request, on its own
// strand; false when every connection has sent its request.
bool EvictOldestWaiting(Shared& shared) {
  std::shared_ptr<Session> oldest = shared.waiting.TakeOldest();
  if (!oldest) return false;
  net::dispatch(oldest->Executor(), [oldest] { oldest->Evict(); });
  return true;
}

// Raises the soft limit on open files, within the hard one, so that the
// connection cap rather than the descriptors bounds the connections.
void RaiseFileLimit(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct DemoServer::Impl {
  Impl(DataSet d, const DemoServerLimits& limits) : shared(std::move(d), limits) {}

  void Accept() {
    acceptor->async_accept(net::make_strand(*io), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return Retry(ec);
      // A full server makes room by dropping the connection that has waited
      // longest for its request; it refuses only when there is none.
      const bool full = shared.connections.load() >= shared.limits.maxConnections && !EvictOldestWaiting(shared);
      auto session = std::make_shared<Session>(shared, std::move(socket), !full);
      net::dispatch(session->Executor(), [session, full] {
        if (full) {
          session->Refuse(503, "too many connections");
        } else {
          session->Run();
        }
      });
      Accept();
    });
  }

  // Out of descriptors: a waiting connection gives its own up; then, or for
  // another passing failure, accepting resumes shortly instead of spinning.
  void Retry(error_code ec) {
    const bool outOfFiles =
        ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
    if (outOfFiles && EvictOldestWaiting(shared)) {
      retry->expires_after(std::chrono::milliseconds(1));
    } else {
      retry->expires_after(std::chrono::milliseconds(50));
    }
    retry->async_wait([this](error_code e) {
      if (!e) Accept();
    });
  }

  Shared shared;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::vector<std::thread> threads;
  int port = 0;
};

DemoServer::DemoServer(DataSet data) : DemoServer(std::move(data), DemoServerLimits()) {}

DemoServer::DemoServer(DataSet data, const DemoServerLimits& limits) : _impl(new Impl(std::move(data), limits)) {}

DemoServer::~DemoServer() { Stop(); }

bool DemoServer::Start(int port, std::string& error) {
  Impl& impl = *_impl;
  if (!impl.threads.empty()) {
    error = "already started";
    return false;
  }
  if (port < 0 || port > 65535) {
    error = "cannot bind 127.0.0.1:" + std::to_string(port);
    return false;
  }
  impl.io.reset(new net::io_context());
  impl.acceptor.reset(new tcp::acceptor(net::make_strand(*impl.io)));
  impl.retry.reset(new net::steady_timer(impl.acceptor->get_executor()));
  error_code ec;
  const tcp::endpoint at(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  // Address reuse only (no port sharing): a port that another server listens
  // on cannot be bound.
  impl.acceptor->open(at.protocol(), ec);
  if (!ec) impl.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor->bind(at, ec);
  if (ec) {
    error = "cannot bind 127.0.0.1:" + std::to_string(port);
    impl.acceptor.reset();
    return false;
  }
  impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    impl.acceptor.reset();
    return false;
  }
  impl.port = impl.acceptor->local_endpoint().port();
  RaiseFileLimit(impl.shared.limits.maxConnections);
  impl.Accept();
  // Two threads: one answer being computed or compressed never holds up the
  // other connections' reads and writes.
  for (int i = 0; i < 2; ++i) {
    impl.threads.emplace_back([io = impl.io.get()] {
      // A handler that throws (out of memory) ends only its own connection:
      // the session it held is released as the exception leaves it.
      while (!io->stopped()) {
        try {
          io->run();
        } catch (const std::exception&) {
        }
      }
    });
  }
  return true;
}

void DemoServer::Stop() {
  if (!_impl || _impl->threads.empty()) return;
  _impl->io->stop();
  for (std::thread& t : _impl->threads) t.join();
  _impl->threads.clear();
  // Destroying the context destroys the pending handlers and with them the
  // connections they hold.
  _impl->retry.reset();
  _impl->acceptor.reset();
  _impl->io.reset();
}

int DemoServer::Port() const { return _impl->port; }
std::string DemoServer::Url() const { return "http://127.0.0.1:" + std::to_string(_impl->port); }
const DataSet& DemoServer::Data() const { return _impl->shared.data; }

}  // namespace cfgnav
