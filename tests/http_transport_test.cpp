// The web-service layer of the stand-in platform: the libcurl transport
// against loopback servers, the transport selection, the scripted transport
// and BuildJsonList.

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QORDeflate.h"
#include "QORHttplibServer.h"
#include "QORLoopback.h"
#include "QORPlatformFaults.h"
#include "QORScriptedTransport.h"
#include "QORServerProcess.h"
#include "QORTestSupport.h"
#include "QORVersion.h"

namespace {

// What the loopback server saw of one request.
struct Seen {
  std::string method, path, target, body, contentType, contentLength, accept, acceptEncoding, userAgent;
  // Optional because get_header_value gives an empty string for a header that is missing: without
  // it, a request that carried no Authorization would look the same as one that carried an empty
  // value.
  std::optional<std::string> authorization;
  // The client's source port, which stands for its TCP connection: two requests with the same port
  // came over the same connection. It stays -1 until Record fills it.
  int remotePort = -1;
};

// One cpp-httplib server for the whole suite: stopping it waits for
// kept-alive connections to time out, so it is stopped once.
class LoopbackServer {
 public:
  // The route callback uses this, and the handlers it registers reach _mutex, _seen and _script.
  // Those members are declared before _http and so exist by the time it is built; moving one of
  // them below _http would let a handler touch it before construction or after destruction.
  LoopbackServer() : _http([this](httplib::Server& svr) { Routes(svr); }) {}
  std::string BaseUrl() const { return _http.Url(); }
  int Port() const { return _http.Port(); }
  // Handlers append on the server's threads, so the list is copied out under the lock; a test can
  // then index and compare its copy while the server goes on running.
  std::vector<Seen> SeenRequests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  // Drops the script along with the recorded requests, so replies left over from one case cannot
  // answer the next. Script therefore has to be called after Clear, not before.
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _seen.clear();
    _script.clear();
  }
  // Statuses (with a Retry-After value or "") that /scripted gives first.
  void Script(std::deque<std::pair<int, std::string>> replies) {
    // Replaces what was left of an earlier script instead of adding to it.
    std::lock_guard<std::mutex> lock(_mutex);
    _script = std::move(replies);
  }

 private:
  // Copies the request into a local Seen first and takes the lock just for the push, then sets the
  // echo answer. The status is left alone, so a route that only records answers 200; a route that
  // wants another status or body sets it after this call.
  void Record(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.target = req.target;
    s.body = req.body;
    s.contentType = req.get_header_value("Content-Type");
    s.contentLength = req.get_header_value("Content-Length");
    s.accept = req.get_header_value("Accept");
    s.acceptEncoding = req.get_header_value("Accept-Encoding");
    s.userAgent = req.get_header_value("User-Agent");
    if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
    s.remotePort = req.remote_port;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _seen.push_back(s);
    }
    // The echo uses the target as it was sent, query and percent-encoding included: GET
    // /echo/items?q=a%20b&limit=3 comes back with %20 still in it, so a caller can compare the
    // answer with the string it passed in.
    res.set_content("{\"echo\":\"" + req.method + " " + req.target + "\"}", "application/json");
  }
  void Routes(httplib::Server& svr) {
    // One handler shared by the routes below, each of which holds its own copy of the closure. It
    // keeps only this, so the LoopbackServer must outlive the server that stores it.
    auto record = [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); };
    // Patterns are matched against the path without its query, so this covers /echo itself,
    // anything that follows it, and the same with a query.
    svr.Get("/echo.*", record);
    svr.Post("/echo.*", record);
    svr.Put("/echo.*", record);
    svr.Patch("/echo.*", record);
    svr.Delete("/echo.*", record);
    svr.Get(R"(/status/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res);
      // Runs after record, whose echo body the next line replaces. The status comes from the path:
      // /status/404 answers 404.
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"error\":\"details that must not reach the caller\"}", "application/json");
    });
    // Answers from the script, then 200.
    svr.Get("/scripted", [this, record](const httplib::Request& req, httplib::Response& res) {
      // Must come before the lock below: Record takes the same _mutex, which is not recursive, so
      // calling it with the lock held would deadlock the handler. The request is recorded whether
      // the script or the final 200 answers it.
      record(req, res);
      std::lock_guard<std::mutex> lock(_mutex);
      // An exhausted script means success, so a script of n failures makes request n+1 the first
      // to get 200. Tests count requests on the strength of this.
      if (_script.empty()) return res.set_content("{\"ok\":true}", "application/json");
      res.status = _script.front().first;
      // An empty second value leaves the header out altogether, which is a different case for the
      // client from a Retry-After of 0.
      if (!_script.front().second.empty()) res.set_header("Retry-After", _script.front().second);
      res.set_content("{\"error\":\"busy\"}", "application/json");
      _script.pop_front();
    });
    // Does not record itself. If a client followed the redirect, /echo/target would show up among
    // the seen requests, and that is how StatusOutside2xxGivesItsCodeAndNoAnswer notices it.
    svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo/target"); });
    svr.Get("/sleep", [](const httplib::Request&, httplib::Response& res) {
      // Four times the 100 ms total time that the timeout tests allow, so the client gives up
      // while this handler is still asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.set_content("{}", "application/json");
    });
    svr.Get(R"(/sized/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res);
      // The body is handed over whole, so its length is known and goes out as Content-Length. This
      // is the counterpart of /chunked, which gives the client no length in advance.
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    svr.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t total = std::stoul(req.matches[1]);
      // The provider is called again with a growing offset until it reports done. For /chunked/100
      // it writes 64 bytes at offset 0 and 36 at offset 64, then finishes at offset 100; for 0 it
      // finishes at once with an empty body.
      res.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string chunk(std::min<size_t>(64, total - offset), 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // One second, because stopping the server waits for idle kept-alive connections to reach this
    // timeout; a longer value would lengthen the end of the suite by as much.
    svr.set_keep_alive_timeout(1);
    svr.set_tcp_nodelay(true);
  }

  // Mutable so that the const SeenRequests can lock it. It guards _seen and _script, which the
  // test thread and the server's handler threads both use.
  mutable std::mutex _mutex;
  std::vector<Seen> _seen;
  // Consumed from the front by /scripted, one entry for each request.
  std::deque<std::pair<int, std::string>> _script;
  QORHttplibServer _http;  // last: stopped before what its handlers use
};

// Records the platform log (tracing left off) and restores the platform,
// its faults included, after each test.
class WebLayerTest : public QORRecordedTest {
 protected:
  WebLayerTest() : QORRecordedTest(false) {}
  void SetUp() override {
    // Faults go first, so the base set-up runs without one left by an earlier test; TearDown
    // mirrors this and clears them last, after the base has finished.
    QORPlatformFaults::Reset();
    QORRecordedTest::SetUp();
  }
  void TearDown() override {
    QORRecordedTest::TearDown();
    QORPlatformFaults::Reset();
  }
  static HRESULT Call(const std::string& method, const std::string& path, const std::string& body,
                      QORUnicodeString& answer) {
    return QORCfgWebServices::CallWebService(method, path, body, answer);
  }
};

// Runs the real transport against one LoopbackServer shared by the suite. Settings builds short
// limits for loopback, Use installs a transport made from them, and SetUp clears what the server
// recorded, so request counts start at zero in each test.
class HttpTransportTest : public WebLayerTest {
 protected:
  static void SetUpTestSuite() {
    QORBypassProxies("127.0.0.1");
    server = new LoopbackServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    WebLayerTest::SetUp();
    server->Clear();
  }

  // The default argument is evaluated at each call, so it reads server after SetUpTestSuite has
  // created it. The retry count is left at its default of two, and tests that need an exact number
  // of connections either count on that or set retries themselves.
  static QORWebSettings Settings(const std::string& baseUrl = server->BaseUrl()) {
    QORWebSettings s;
    s.baseUrl = baseUrl;
    s.connectTimeoutMs = 300;
    s.totalTimeoutMs = 2000;
    s.stallTimeoutS = 2;
    return s;
  }
  // Replaces the transport that CallWebService uses from now on, on whichever thread it is called;
  // the threads of CallsFromSeveralThreadsGetTheirOwnAnswers rely on that.
  static void Use(const QORWebSettings& s) { QORCfgWebServices::SetTransport(QORMakeHttpTransport(s)); }

  static LoopbackServer* server;
};
LoopbackServer* HttpTransportTest::server = nullptr;

TEST_F(HttpTransportTest, RequestArrivesAsSent) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* contentType;  // expected; "" for none
  };
  // A content type is expected only where there is a body, so the empty POST must send none. The
  // first body holds two characters of two bytes each: it is 15 characters but 17 bytes, and
  // Content-Length has to say 17.
  const Case cases[] = {
      {"POST", "/echo/items", "{\"name\":\"d\xC3\xA9j\xC3\xA0\"}", "application/json; charset=utf-8"},
      {"PUT", "/echo/items/7", "{\"n\":2}", "application/json; charset=utf-8"},
      {"PATCH", "/echo/items/7", "{}", "application/json; charset=utf-8"},
      {"DELETE", "/echo/items/7", "{\"why\":\"obsolete\"}", "application/json; charset=utf-8"},
      {"POST", "/echo/empty", "", ""},
      {"GET", "/echo/items?q=a%20b&limit=3", "", ""},
  };
  Use(Settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Cleared for each case, so that seen[0] below is this case's request and a size of one shows
    // it was sent once, without a retry.
    server->Clear();
    QORUnicodeString answer;
    ASSERT_EQ(Call(c.method, c.target, c.body, answer), S_OK);
    EXPECT_EQ(answer.Std(), std::string("{\"echo\":\"") + c.method + " " + c.target + "\"}");
    // The answer must have at least 64 bytes of room beyond its text, the padding a parser may
    // read past the end. Checking capacity is enough, since the padding is not part of the
    // string's size.
    EXPECT_GE(answer.Std().capacity(), answer.Std().size() + 64);
    std::vector<Seen> seen = server->SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].contentType, c.contentType);
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_FALSE(seen[0].authorization.has_value());
    if (std::string(c.method) != "GET") {
      // For the POST with an empty body this compares with "0", so the header must be there; a
      // missing one would read as an empty string and fail. GET is left out because a GET without
      // a body need not carry a length.
      EXPECT_EQ(seen[0].contentLength, std::to_string(std::string(c.body).size()));
    }
  }
}

TEST_F(HttpTransportTest, GetCarriesJsonBody) {
  QORRawRequest received;
  // A raw listener is used here, so the test sees the exact bytes of the request head. The handler
  // fills received on the listener's thread while Call waits for the answer on this one.
  QORLoopbackListener raw([&received](int fd) {
    received = QORReadRawRequest(fd);
    QORSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  });
  Use(Settings(raw.Url()));
  const std::string body = "{\"ids\":[\"p1\",\"p2\"]}";
  QORUnicodeString answer;
  ASSERT_EQ(Call("GET", "/query", body, answer), S_OK);
  // Stopped before received is read, so the handler that writes it is no longer running.
  raw.Stop();
  EXPECT_EQ(answer.Std(), "{\"a\":1}");
  // Ends the last header line too, so a search for "\r\nName: value\r\n" can match any whole
  // header line, wherever it stands, and never just part of one.
  const std::string head = received.head + "\r\n";
  EXPECT_EQ(head.rfind("GET /query HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(received.body, body);
}

TEST_F(HttpTransportTest, AuthorizationIsSentButNeverLogged) {
  const std::string token = "Bearer fake-" + QORRandomHex();
  const std::string password = "pw-" + QORRandomHex();
  // Two credentials are in play: user information in the URL and the authorization setting. The
  // server must see the setting's token, not a Basic header made from the URL.
  QORWebSettings s = Settings("http://user:" + password + "@127.0.0.1:" + std::to_string(server->Port()));
  s.authorization = token;
  Use(s);
  QORUnicodeString answer;
  ASSERT_EQ(Call("POST", "/echo/login", "{}", answer), S_OK);
  EXPECT_EQ(Call("GET", "/status/401", "", answer), QOR_E_WS_HTTP_STATUS(401));
  std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, token);
  EXPECT_EQ(seen[1].authorization, token);

  // Failures of every kind write a line; none carries a secret.
  EXPECT_EQ(Call("GET", "/sized/100", "", answer), S_OK);
  // The same 100-byte answer that has just succeeded now exceeds the limit, which adds a failure
  // of another kind to the log.
  s.maxAnswerBytes = 10;
  Use(s);
  EXPECT_EQ(Call("GET", "/sized/100", "", answer), QOR_E_WS_TOO_LARGE);
  const int refusedPort = QORClosedLoopbackPort();
  s.baseUrl = "http://user:" + password + "@127.0.0.1:" + std::to_string(refusedPort);
  Use(s);
  EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_TRANSPORT);
  // One line for each failed call: the 401, the oversized answer and the refused connection. The
  // two successes wrote nothing, and the refused call gives one line although it was retried.
  // Without this count, the checks below could pass on an empty log.
  EXPECT_EQ(Log().size(), 3u);
  // substr(7) removes "Bearer " so that the credential is found even if it were logged without its
  // scheme.
  EXPECT_FALSE(LogMentions(token.substr(7)));
  EXPECT_FALSE(LogMentions(password));
  EXPECT_FALSE(LogMentions("user:"));
}

TEST_F(HttpTransportTest, HandleTakesTheSettingsOfEachTransport) {
  // Both transports run on this thread and so share its handle.
  QORWebSettings withAuth = Settings();
  withAuth.authorization = "Bearer fake-" + QORRandomHex();
  std::shared_ptr<QORWebTransport> a = QORMakeHttpTransport(withAuth);
  QORWebSettings limited = Settings();
  limited.maxAnswerBytes = 10;
  std::shared_ptr<QORWebTransport> b = QORMakeHttpTransport(limited);
  std::string answer;
  // Calls Attempt directly instead of going through CallWebService, so there are no retries and
  // the installed transport is not involved: one call is one request.
  auto send = [&answer](QORWebTransport& transport, const QORWebRequest& request) {
    QORWebAttempt attempt;
    return transport.Attempt(request, answer, attempt);
  };
  // The order a, b, a shows leftovers in both directions. b must not inherit a's authorization,
  // and its 23-byte echo must break its own limit of 10; then a must get its header back, take 100
  // bytes without b's limit, and send a GET after a POST.
  ASSERT_EQ(send(*a, {"GET", "/echo/a", ""}), S_OK);
  ASSERT_EQ(send(*b, {"POST", "/echo/b", ""}), QOR_E_WS_TOO_LARGE);
  ASSERT_EQ(send(*a, {"GET", "/sized/100", ""}), S_OK);
  std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, withAuth.authorization);
  EXPECT_FALSE(seen[1].authorization.has_value());
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[2].authorization, withAuth.authorization);
}

TEST_F(HttpTransportTest, ConnectionIsReusedOnOneThread) {
  Use(Settings());
  QORUnicodeString answer;
  ASSERT_EQ(Call("GET", "/echo/1", "", answer), S_OK);
  // A POST follows the GET on purpose: a change of method and the addition of a body must not cost
  // a new connection.
  ASSERT_EQ(Call("POST", "/echo/2", "{}", answer), S_OK);
  std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST_F(HttpTransportTest, CallsFromSeveralThreadsGetTheirOwnAnswers) {
  Use(Settings());
  constexpr int kThreads = 4, kCalls = 5;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // the joins. An answer mixed up between threads shows as a failure because each target names its
  // thread and call.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kCalls; ++i) {
        std::string target = "/echo/t" + std::to_string(t) + "/" + std::to_string(i);
        QORUnicodeString answer;
        HRESULT hr = QORCfgWebServices::CallWebService("GET", target, "", answer);
        if (hr != S_OK || answer.Std() != "{\"echo\":\"GET " + target + "\"}") ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // 4 threads of 5 calls make 20 requests; more would mean that some call was retried, even though
  // its answer was right in the end.
  EXPECT_EQ(server->SeenRequests().size(), size_t(kThreads * kCalls));
}

TEST_F(HttpTransportTest, StatusOutside2xxGivesItsCodeAndNoAnswer) {
  Use(Settings());
  // Redirects are not followed: a 3xx is a failed status too.
  for (int status : {302, 404, 500}) {
    SCOPED_TRACE(status);
    server->Clear();
    // Starts with text in it, so that IsEmpty below shows the failed call cleared the caller's
    // string and did not merely leave it untouched.
    QORUnicodeString answer("stale");
    std::string path = status == 302 ? "/redirect" : "/status/" + std::to_string(status);
    EXPECT_EQ(Call("GET", path, "", answer), QOR_E_WS_HTTP_STATUS(status));
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_TRUE(LogMentions("GET " + path + ": HTTP status " + std::to_string(status)));
    // For 302 the list is empty unless the redirect was followed, since /redirect records nothing;
    // for the other two it holds the failed request itself.
    for (const Seen& s : server->SeenRequests()) EXPECT_NE(s.path, "/echo/target");
  }
  EXPECT_NE(QOR_E_WS_HTTP_STATUS(404), QOR_E_WS_HTTP_STATUS(500));
  // The connection stays usable after a failed status.
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/echo/after", "", answer), S_OK);
}

TEST_F(HttpTransportTest, SlowServerTimesOut) {
  QORWebSettings s = Settings();
  s.totalTimeoutMs = 100;
  Use(s);
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/sleep", "", answer), QOR_E_WS_TIMEOUT);
  EXPECT_TRUE(answer.IsEmpty());
  EXPECT_TRUE(LogMentions("GET /sleep: timed out")) << (Log().empty() ? "" : Log().back());
}

// The record a command-line tool words its message from: each kind with the
// details it promises, and none after a call that succeeded.
TEST_F(HttpTransportTest, LastFailureSaysWhatTheCallSaw) {
  using Kind = QORWebFailure::Kind;
  const int refusedPort = QORClosedLoopbackPort();
  QORWebSettings refused = Settings("http://127.0.0.1:" + std::to_string(refusedPort));
  // One retry makes two attempts, the number expected of f.attempts below: it counts the first try
  // as well.
  refused.retries = 1;
  QORWebSettings slow = Settings();
  slow.totalTimeoutMs = 100;
  QORWebSettings unset = Settings("");
  QORUnicodeString answer;

  Use(refused);
  EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_TRANSPORT);
  QORWebFailure f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.kind, Kind::Connect);
  EXPECT_EQ(f.detail, QORWebFailure::Detail::Refused);
  EXPECT_EQ(f.where, "127.0.0.1:" + std::to_string(refusedPort));
  EXPECT_EQ(f.attempts, 2);
  EXPECT_FALSE(f.reason.empty());

  // Neither the query nor user information of the URL is quoted.
  Use(Settings("http://user:pw-" + QORRandomHex() + "@127.0.0.1:" + std::to_string(server->Port()) + "/app"));
  EXPECT_EQ(Call("GET", "/status/404?secret=1", "", answer), QOR_E_WS_HTTP_STATUS(404));
  f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.kind, Kind::Http);
  EXPECT_EQ(f.detail, QORWebFailure::Detail::HttpStatus);
  EXPECT_EQ(f.httpStatus, 404);
  EXPECT_EQ(f.reason, "Not Found");
  EXPECT_EQ(f.where, server->BaseUrl() + "/app/status/404");
  EXPECT_EQ(f.attempts, 1);

  Use(slow);
  EXPECT_EQ(Call("GET", "/sleep", "", answer), QOR_E_WS_TIMEOUT);
  f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.kind, Kind::Timeout);
  EXPECT_EQ(f.detail, QORWebFailure::Detail::TotalTime);
  EXPECT_EQ(f.where, "127.0.0.1:" + std::to_string(server->Port()));
  // A range and not exactly 100, because what is asserted is a positive limit no larger than the
  // configured one.
  EXPECT_GT(f.timeoutMs, 0);
  EXPECT_LE(f.timeoutMs, 100);

  Use(unset);
  EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_NOT_CONFIGURED);
  EXPECT_EQ(QORCfgWebServices::LastFailure().kind, Kind::NotConfigured);
  // The reason has to name the variable to set, since that is what a user can act on.
  EXPECT_NE(QORCfgWebServices::LastFailure().reason.find("QOR_WS_BASE_URL"), std::string::npos);

  Use(Settings());
  EXPECT_EQ(Call("GET", "/echo/ok", "", answer), S_OK);
  // A success must wipe the record of the failure before it; otherwise a tool could report an old
  // error after a call that worked.
  EXPECT_EQ(QORCfgWebServices::LastFailure().kind, Kind::None);

  // Another transport: the kind follows the result.
  auto scripted = std::make_shared<QORScriptedTransport>();
  // The script supplies only an answer and a result, so the 503 in LastFailure can come from
  // nothing but the result code. The default would answer any number of calls, so attempts being 1
  // shows that a scripted 503 is not retried.
  scripted->SetDefault("", QOR_E_WS_HTTP_STATUS(503));
  QORCfgWebServices::SetTransport(scripted);
  EXPECT_EQ(Call("GET", "/x", "", answer), QOR_E_WS_HTTP_STATUS(503));
  EXPECT_EQ(QORCfgWebServices::LastFailure().kind, Kind::Http);
  EXPECT_EQ(QORCfgWebServices::LastFailure().httpStatus, 503);
  EXPECT_EQ(QORCfgWebServices::LastFailure().attempts, 1);
}

// The server's own words on a failed status: the body's first 4 KiB,
// decoded and escaped as a trace line escapes, with its content type; the
// log line stays one line without them.
TEST_F(HttpTransportTest, FailedStatusKeepsTheServersWords) {
  const std::string words = "{\"message\": \"id\tunknown\x1b[31m\"}\n";
  const std::string escaped = "{\"message\": \"id\\tunknown\\x1B[31m\"}\\n";
  // 4,095 ASCII bytes, then a character of two bytes that the cut would split.
  const std::string longer = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
  struct Case {
    const char* name;
    // An empty encoding or type means that header is not sent. type serves both as the header to
    // send and as the value expected back, while words is what the failure record must hold after
    // decoding and escaping.
    std::string encoding, body, words, type;
  } cases[] = {
      {"plain", "", words, escaped, "application/json"},
      {"gzip", "gzip", QORDeflate(words, 6, 15 + 16), escaped, "application/json"},
      {"cut at 4 KiB", "", longer, std::string(4095, 'a'), "text/plain; charset=utf-8"},
      {"no body", "", "", "", ""},
  };
  std::vector<std::string> logged;
  // Collects the lines in a local vector that is emptied before each call, so the number of lines
  // one call writes can be checked.
  QORPlatformLog::SetSink([&logged](const std::string&, const std::string& m) { logged.push_back(m); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head =
        "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
    if (!c.type.empty()) head += "Content-Type: " + c.type + "\r\n";
    if (!c.encoding.empty()) head += "Content-Encoding: " + c.encoding + "\r\n";
    const std::string answer = head + "\r\n" + c.body;
    QORLoopbackListener raw([&answer](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, answer);
    });
    Use(Settings(raw.Url()));
    QORUnicodeString out;
    logged.clear();
    EXPECT_EQ(Call("GET", "/missing", "", out), QOR_E_WS_HTTP_STATUS(404));
    const QORWebFailure f = QORCfgWebServices::LastFailure();
    EXPECT_EQ(f.httpBody, c.words);
    EXPECT_EQ(f.contentType, c.type);
    // The server's words go into the failure record alone; the caller's answer stays empty on a
    // failed status.
    EXPECT_EQ(out.View(), "");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("unknown"), std::string::npos) << logged[0];
  }
  // The sink refers to the local vector logged, so it has to be removed before this function
  // returns; a later log line would otherwise write to a destroyed object.
  QORPlatformLog::SetSink(nullptr);
}

TEST_F(HttpTransportTest, AnswerSizeLimit) {
  struct Case {
    const char* path;
    HRESULT expected;
  };
  // Limit 100: a declared length and a chunked answer are both checked.
  const Case cases[] = {
      {"/sized/100", S_OK},
      {"/sized/101", QOR_E_WS_TOO_LARGE},
      {"/chunked/100", S_OK},
      {"/chunked/1000", QOR_E_WS_TOO_LARGE},
  };
  QORWebSettings s = Settings();
  // The limit is inclusive: 100 bytes pass and 101 are refused. /sized/101 can be refused from its
  // declared length, while /chunked/1000 announces nothing and only breaks the limit as the bytes
  // arrive.
  s.maxAnswerBytes = 100;
  Use(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QORUnicodeString answer;
    EXPECT_EQ(Call("GET", c.path, "", answer), c.expected);
    EXPECT_EQ(answer.Std().size(), c.expected == S_OK ? 100u : 0u);
    if (c.expected == S_OK) {
      EXPECT_GE(answer.Std().capacity(), answer.Std().size() + 64);
    }
  }
}

TEST_F(HttpTransportTest, NoBaseUrlIsNotConfigured) {
  Use(Settings(""));
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_NOT_CONFIGURED);
  EXPECT_TRUE(LogMentions("QORCfgWebServices: GET /echo: no base URL"));
}

TEST_F(HttpTransportTest, InvalidMethodIsRefused) {
  Use(Settings());
  QORUnicodeString answer;
  // The method goes into the request line, so one holding spaces and line ends would turn into a
  // request line and a header of its own. It has to be refused before sending, as the empty list
  // of seen requests shows.
  EXPECT_EQ(Call("GET /x HTTP/1.1\r\nX-Injected: 1\r\n", "/echo", "", answer), E_INVALIDARG);
  EXPECT_EQ(Call("", "/echo", "", answer), E_INVALIDARG);
  EXPECT_TRUE(server->SeenRequests().empty());
}

// A connection cut at each point of the exchange. When nothing of the answer
// had arrived the request is sent again (two retries: three connections);
// when part of it had, the call fails at once. Never a truncated success.
TEST_F(HttpTransportTest, CutConnectionIsATransportFailure) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    // Size of the whole request body, its two quotes included. It must be at least 2: the call
    // below subtracts 2 from this unsigned value, and a smaller one would wrap to a huge length.
    // With 2 the body is just "".
    size_t bodySize;
    int connections;
    const char* logged;
  };
  // Makes a script that reads the request, sends the text and returns, after which the connection
  // is closed. The closure keeps only the pointer, which is enough because the texts passed in are
  // string literals.
  auto answerThenClose = [](const char* text) {
    return [text](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, text);
    };
  };
  const Case cases[] = {
      {"body shorter than its Content-Length",
       answerThenClose("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"partial\":"),
       2, 1, "transport failure: the connection closed before the end of the answer's body"},
      {"closed inside a header", answerThenClose("HTTP/1.1 200 OK\r\nContent-Type: applic"), 2, 1,
       "transport failure: the connection closed inside the answer's header block"},
      {"closed after a header line", answerThenClose("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), 2, 1,
       "transport failure: the connection closed inside the answer's header block"},
      {"closed after the status line", answerThenClose("HTTP/1.1 200 OK\r\n"), 2, 1,
       "transport failure: the connection closed inside the answer's header block"},
      {"closed without an answer", [](int fd) { QORReadRawRequest(fd); }, 2, 3, "transport failure"},
      // Closing with the body unread resets the connection while the client
      // is still writing: a write to a dead socket must not raise SIGPIPE.
      {"closed during the upload", [](int) {}, size_t(8) << 20, 3, "transport failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QORLoopbackListener raw(c.script);
    Use(Settings(raw.Url()));
    QORUnicodeString answer;
    EXPECT_EQ(Call("POST", "/cut", "\"" + std::string(c.bodySize - 2, 'z') + "\"", answer), QOR_E_WS_TRANSPORT);
    EXPECT_TRUE(answer.IsEmpty());
    // Stopped before the count is read, so that the number of connections is final.
    raw.Stop();
    EXPECT_EQ(raw.Connections(), c.connections);
    EXPECT_TRUE(LogMentions("POST /cut: " + std::string(c.logged))) << (Log().empty() ? "" : Log().back());
    // Whether the connection broke before, inside or after the header block, the record gives the
    // same detail; only the wording in the log tells the places apart.
    EXPECT_EQ(QORCfgWebServices::LastFailure().detail, QORWebFailure::Detail::Cut);
  }
}

// A transfer that stops moving is abandoned after the stall timeout, well
// before the total time, and its record says it stalled: a user is told the
// answer stopped, not that the total time passed.
TEST_F(HttpTransportTest, StalledAnswerIsToldApartFromTheTotalTime) {
  QORLoopbackListener raw([](int fd) {
    QORReadRawRequest(fd);
    QORSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    char byte;
    // Keeps the connection open until the client closes it or it fails. If the handler returned
    // after the header block, the client would see a cut connection and not a stalled one.
    while (recv(fd, &byte, 1, 0) > 0) {
    }
  });
  QORWebSettings s = Settings(raw.Url());
  s.stallTimeoutS = 1;
  // Far above the one-second stall timeout, so only the stall can end the call early. The check
  // for less than 15 seconds leaves room for a slow machine and is still below this total.
  s.totalTimeoutMs = 20000;
  s.retries = 0;
  Use(s);
  QORUnicodeString answer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("GET", "/stall", "", answer), QOR_E_WS_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  const QORWebFailure f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.kind, QORWebFailure::Kind::Timeout);
  EXPECT_EQ(f.detail, QORWebFailure::Detail::Stalled);
  // The stall setting is in seconds and the record in milliseconds, so 1 becomes 1000: the limit
  // that was hit, not the total time.
  EXPECT_EQ(f.timeoutMs, 1000);
  raw.Stop();
}

TEST_F(HttpTransportTest, ResetBeforeTheAnswerIsRetried) {
  QORLoopbackListener raw([](int fd, int connection) {
    QORReadRawRequest(fd);
    // Connections are numbered from 0. The first is closed after its request without a byte of
    // answer, which is the case that may be sent again; the second gets a full answer.
    if (connection > 0) QORSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  Use(Settings(raw.Url()));
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/again", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "{}");
  raw.Stop();
  EXPECT_EQ(raw.Connections(), 2);
  // A failure that a retry made good is not written to the platform log.
  EXPECT_TRUE(Log().empty());
}

// Formats a time as HTTP's date, in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". That is 29
// characters, well inside the buffer.
std::string HttpDate(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(HttpTransportTest, TransientStatusesAreRetried) {
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> script;
    int retries;
    HRESULT expected;
    // Requests the server must have seen, the first one included. Where a script has a single
    // entry and one request is expected, a second request would have got 200, so both the count
    // and the result would show an unwanted retry.
    size_t requests;
  };
  // A Retry-After of 0 or a date in the past means no wait. One hour, given as seconds or as a
  // date, cannot fit in the two seconds of total time, so the call returns the status at once
  // instead of waiting. The 404 carries "0" to show that the header does not make a status worth
  // retrying.
  const Case cases[] = {
      {"503 with Retry-After: 0, then 200", {{503, "0"}}, 2, S_OK, 2},
      {"429 and 502, then 200", {{429, ""}, {502, ""}}, 2, S_OK, 3},
      {"504 with a past HTTP date, then 200", {{504, HttpDate(std::time(nullptr) - 60)}}, 2, S_OK, 2},
      {"503 on every attempt", {{503, "0"}, {503, "0"}, {503, "0"}}, 2, QOR_E_WS_HTTP_STATUS(503), 3},
      {"retries off", {{503, "0"}}, 0, QOR_E_WS_HTTP_STATUS(503), 1},
      {"Retry-After beyond the time left", {{503, "3600"}}, 2, QOR_E_WS_HTTP_STATUS(503), 1},
      {"an HTTP date beyond the time left",
       {{429, HttpDate(std::time(nullptr) + 3600)}},
       2,
       QOR_E_WS_HTTP_STATUS(429),
       1},
      {"500 is not retried", {{500, ""}}, 2, QOR_E_WS_HTTP_STATUS(500), 1},
      {"404 is not retried", {{404, "0"}}, 2, QOR_E_WS_HTTP_STATUS(404), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Clear();
    // After Clear, which would empty the script again.
    server->Script(c.script);
    QORWebSettings s = Settings();
    s.retries = c.retries;
    Use(s);
    QORUnicodeString answer;
    EXPECT_EQ(Call("GET", "/scripted", "", answer), c.expected);
    EXPECT_EQ(answer.Std(), c.expected == S_OK ? "{\"ok\":true}" : "");
    EXPECT_EQ(server->SeenRequests().size(), c.requests);
  }
}

TEST_F(HttpTransportTest, RefusedConnectionIsRetriedWithinTheTimeout) {
  const int port = QORClosedLoopbackPort();
  QORWebSettings s = Settings("http://127.0.0.1:" + std::to_string(port));
  s.totalTimeoutMs = 3000;
  Use(s);
  std::mutex mutex;
  std::vector<std::string> traced;
  PLMCfgInTraceClass::SetActivated(true);
  // The sink may be called from another thread than this one, hence the lock around the vector.
  PLMCfgInTraceClass::SetSink([&](const QORTraceLine& line) {
    std::lock_guard<std::mutex> lock(mutex);
    traced.push_back(line.text);
  });
  QORUnicodeString answer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("POST", "/echo", "{}", answer), QOR_E_WS_TRANSPORT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  PLMCfgInTraceClass::SetActivated(false);
  // The sink holds references to traced and mutex, so tracing is turned off and the sink removed
  // as soon as the call is over, before an ASSERT can leave the function.
  PLMCfgInTraceClass::SetSink({});
  EXPECT_LT(elapsed, std::chrono::milliseconds(s.totalTimeoutMs));
  // Two retries give two trace lines, each written before its wait. The third and last failure is
  // not traced as a retry; it goes to the log as "(attempt 3)".
  ASSERT_EQ(traced.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string prefix = "POST /echo: retry " + std::to_string(i + 1) + " of 2 after transport failure: ";
    EXPECT_EQ(traced[i].rfind(prefix, 0), 0u) << traced[i];
    // Error 7 is libcurl's code for a connection that could not be made.
    EXPECT_NE(traced[i].find("(curl error 7); waiting "), std::string::npos) << traced[i];
  }
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(LogMentions("POST /echo: transport failure"));
  EXPECT_TRUE(LogMentions("(attempt 3)"));
}

TEST_F(HttpTransportTest, CompressedAnswersAreDecoded) {
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression on" : "compression off");
    server->Clear();
    QORWebSettings s = Settings();
    s.compression = compression;
    uint64_t received = 0;
    // Keeps the last count reported. It counts bytes as they travelled, before decoding, which is
    // how the test tells a compressed transfer from a plain one although both answers are equal.
    s.progress = [&received](uint64_t now, uint64_t) { received = now; };
    Use(s);
    QORUnicodeString answer;
    ASSERT_EQ(Call("GET", "/sized/100000", "", answer), S_OK);
    EXPECT_EQ(answer.Std(), std::string(100000, 'x'));
    std::vector<Seen> seen = server->SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    if (compression) {
      EXPECT_NE(seen[0].acceptEncoding.find("gzip"), std::string::npos) << seen[0].acceptEncoding;
      EXPECT_NE(seen[0].acceptEncoding.find("deflate"), std::string::npos) << seen[0].acceptEncoding;
      // 100,000 equal bytes shrink to far less than a tenth, so the bound does not depend on the
      // exact output of the server's compressor.
      EXPECT_LT(received, 10000u);  // what travelled, compressed
    } else {
      // With compression off the header must be absent, which the server's record shows as an
      // empty string; the body then travels at its full 100,000 bytes.
      EXPECT_EQ(seen[0].acceptEncoding, "");
      EXPECT_EQ(received, 100000u);
    }
  }
}

// `text` compressed whole: gzip, zlib-wrapped deflate, br or zstd (with its
// content checksum).
std::string Encoded(const std::string& encoding, const std::string& text) {
  std::string out;
  if (encoding == "br") {
    // size is passed in as the room available and comes back as the bytes written, so the string
    // is first sized for the worst case and then cut to the result.
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    out.resize(size);
    BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(&out[0]));
    out.resize(size);
  } else if (encoding == "zstd") {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The compressor leaves this checksum out unless asked. The cases that drop or damage the last
    // four bytes of a zstd stream need it to be there.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    out.resize(ZSTD_compressBound(text.size()));
    // The compression runs while out still has its full bound, because the argument is evaluated
    // before resize takes effect; its return value is the length the string is then cut to.
    out.resize(ZSTD_compress2(cctx, &out[0], out.size(), text.data(), text.size()));
    ZSTD_freeCCtx(cctx);
  } else {
    // 15 + 16 asks zlib for a gzip wrapper and 15 for a zlib one. Any other name lands here too:
    // "compress" gets a zlib body, which does not matter because that coding must be refused by
    // name.
    out = QORDeflate(text, 6, encoding == "gzip" ? 15 + 16 : 15);
  }
  return out;
}

// An encoded answer that stops short of its end of stream or fails its check
// is a transport failure, even when its Content-Length matches what was sent
// (libcurl sees a complete transfer then). Never a success with part of the
// answer, never a parse error of the caller.
TEST_F(HttpTransportTest, BrokenCompressedAnswerIsATransportFailure) {
  std::string text = "{\"entities\":[";
  // Multiplying by 7919 modulo 100003 scatters the numbers, for example 7919 for i = 1 and 2944
  // for i = 13, so the text does not compress to almost nothing and half of the encoded body still
  // ends inside the stream.
  for (int i = 0; i < 20000; ++i) text += "{\"pid\":\"" + std::to_string(i * 7919 % 100003) + "\"},";
  text += "{}]}";
  auto cut = [](size_t keep) { return [keep](std::string e) { return e.substr(0, keep); }; };
  auto drop = [](size_t n) { return [n](std::string e) { return e.substr(0, e.size() - n); }; };
  // Changes one byte counted from the end, 1 being the last. In gzip the last eight bytes are the
  // CRC and then the length, so flip(8) damages the first byte of the CRC and flip(1) the last
  // byte of the length.
  auto flip = [](size_t fromEnd) {
    return [fromEnd](std::string e) {
      e[e.size() - fromEnd] = static_cast<char>(e[e.size() - fromEnd] ^ 0x55);
      return e;
    };
  };
  auto half = [](std::string e) { return e.substr(0, e.size() / 2); };
  auto trailing = [](std::string e) { return e + "garbage"; };
  struct Case {
    const char* encoding;
    const char* cut;
    std::function<std::string(std::string)> change;  // null: sent whole
    const char* logged;
  };
  const char* kShort = "ends before its end of stream";
  // The counts follow the formats: a gzip header has 10 bytes and its trailer 8, a zlib header 2
  // and its check 4, a zstd checksum 4. A missing end must be told apart from a wrong one in the
  // log. The empty gzip body is a success with an empty answer.
  const Case cases[] = {
      {"gzip", "whole", nullptr, nullptr},
      {"gzip", "after its header", cut(10), kShort},
      {"gzip", "inside the stream", half, kShort},
      {"gzip", "without its trailer", drop(8), kShort},
      {"gzip", "bad CRC", flip(8), "is corrupt"},
      {"gzip", "bad length", flip(1), "is corrupt"},
      {"deflate", "whole", nullptr, nullptr},
      {"deflate", "after its header", cut(2), kShort},
      {"deflate", "inside the stream", half, kShort},
      {"deflate", "without its check", drop(4), kShort},
      {"deflate", "bad check", flip(1), "is corrupt"},
      {"br", "whole", nullptr, nullptr},
      {"br", "after its first byte", cut(1), kShort},
      {"br", "inside the stream", half, kShort},
      {"br", "without its last byte", drop(1), kShort},
      {"br", "data after the end", trailing, "is corrupt: data after the end"},
      {"zstd", "whole", nullptr, nullptr},
      {"zstd", "after its frame header", cut(6), kShort},
      {"zstd", "inside the stream", half, kShort},
      {"zstd", "without its checksum", drop(4), kShort},
      {"zstd", "bad checksum", flip(1), "is corrupt"},
      {"zstd", "garbage after the end", trailing, "is corrupt"},
      {"gzip, br", "whole, stacked", nullptr, nullptr},
      {"gzip", "an empty body, as if unencoded", cut(0), nullptr},
      {"compress", "unsupported", nullptr, "unsupported content encoding compress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + c.cut);
    const std::string encoding = c.encoding;
    // For the stacked case gzip is applied first and br on top, the order in which the header
    // lists them, so the client has to undo them from the last to the first.
    std::string body = encoding == "gzip, br" ? Encoded("br", Encoded("gzip", text)) : Encoded(encoding, text);
    if (c.change) body = c.change(body);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " + encoding +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    QORLoopbackListener raw([&answer](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, answer);
    });
    Use(Settings(raw.Url()));
    QORUnicodeString got;
    const bool ok = c.logged == nullptr;
    EXPECT_EQ(Call("GET", "/coded", "", got), ok ? S_OK : QOR_E_WS_TRANSPORT);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not hundreds of thousands
    // of bytes.
    EXPECT_TRUE(got.Std() == (ok && !body.empty() ? text : "")) << got.Std().size() << " bytes";
    raw.Stop();
    // A damaged answer is not asked for again, although the retry count is at its default: the
    // server had answered.
    EXPECT_EQ(raw.Connections(), 1);
    if (!ok) {
      EXPECT_TRUE(LogMentions("GET /coded: transport failure: ")) << (Log().empty() ? "" : Log().back());
      EXPECT_TRUE(LogMentions(c.logged)) << (Log().empty() ? "" : Log().back());
      EXPECT_EQ(QORCfgWebServices::LastFailure().kind, QORWebFailure::Kind::Transport);
      EXPECT_EQ(QORCfgWebServices::LastFailure().detail, QORWebFailure::Detail::BadEncoding);
    }
  }
}

// The body's encoding is found and undone whatever pieces it arrives in:
// each chunk of a chunked answer reaches the decoder as one piece, and the
// first can end inside the two bytes that tell zlib-wrapped from raw deflate.
TEST_F(HttpTransportTest, EncodedAnswersDecodeWhateverTheirFirstPiece) {
  const std::string text = "{\"entities\":[{\"pid\":\"P-1\"},{\"pid\":\"P-2\"},{\"pid\":\"P-3\"}]}";
  // The bodies are whole and valid; only the way they are split varies. Raw deflate is made with
  // negative window bits, meaning no wrapper at all, and is announced under the same name
  // "deflate" as the wrapped form.
  const struct {
    const char* label;
    const char* encoding;
    std::string body;
  } streams[] = {
      {"gzip", "gzip", Encoded("gzip", text)},
      {"zlib-wrapped deflate", "deflate", Encoded("deflate", text)},
      {"raw deflate", "deflate", QORDeflate(text, 6, -15)},
      {"br", "br", Encoded("br", text)},
      {"zstd", "zstd", Encoded("zstd", text)},
  };
  const auto chunk = [](const std::string& piece) {
    char size[16];
    // Chunk sizes are written in hexadecimal: a piece of 11 bytes is preceded by "b".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
  };
  for (const auto& stream : streams) {
    // 1 ends inside the two bytes that identify a zlib wrapper, 2 right after them and 3 just
    // beyond; 11 is one byte past a gzip header, and the last split leaves a single byte for the
    // second piece.
    for (const size_t split : {size_t(1), size_t(2), size_t(3), size_t(11), stream.body.size() - 1}) {
      SCOPED_TRACE(std::string(stream.label) + ", first piece of " + std::to_string(split) + " bytes");
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(stream.encoding) +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(stream.body.substr(0, split)) +
                                 chunk(stream.body.substr(split)) + "0\r\n\r\n";
      QORLoopbackListener raw([&answer](int fd) {
        QORReadRawRequest(fd);
        QORSendAll(fd, answer);
      });
      Use(Settings(raw.Url()));
      QORUnicodeString got;
      EXPECT_EQ(Call("GET", "/coded", "", got), S_OK) << (Log().empty() ? "" : Log().back());
      EXPECT_EQ(got.Std(), text);
    }
  }
}

// Every Content-Encoding line counts, in order, identity aside; lines after
// the body (trailers) change nothing; Content-Length values must agree.
TEST_F(HttpTransportTest, HeaderListsAndTrailersAreReadAsHttpSaysThey) {
  const std::string text = "{\"isUniqueInDB\":true}";
  // twice is gzip of gzip, for the cases that name the coding two times; decoding it once would
  // give gz and not the text.
  const std::string gz = Encoded("gzip", text), twice = Encoded("gzip", gz);
  // Sends the body as one chunk, then the closing 0 chunk, then the trailer lines and the blank
  // line that ends them. An empty trailer would also be well formed.
  const auto chunked = [](const std::string& body, const std::string& trailer) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string("Transfer-Encoding: chunked\r\n\r\n") + size + body + "\r\n0\r\n" + trailer + "\r\n";
  };
  // Adds its own Content-Length as the last header line. A case that puts another Content-Length
  // before it therefore sends two, as "one length twice" and "differing lengths" do.
  const auto sized = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const char* kShort = "ends before its end of stream";
  // The text is 21 bytes long, so the lengths of 21 below are right and the 20 is the odd one out.
  // Repeating the same length, on two lines or in a list, is accepted; two different ones, or one
  // that is no usable number, fail the call.
  const struct {
    const char* label;
    std::string rest;    // after the status line
    const char* logged;  // null: S_OK with the text
  } cases[] = {
      {"gzip header only, trailer says identity",
       "Content-Encoding: gzip\r\n" + chunked(gz.substr(0, 10), "Content-Encoding: identity\r\n"), kShort},
      {"trailer says gzip", chunked(text, "Content-Encoding: gzip\r\n"), nullptr},
      {"trailer with another length", chunked(text, "Content-Length: 1\r\n"), nullptr},
      {"two gzip lines", "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n" + sized(twice), nullptr},
      {"gzip twice on one line", "Content-Encoding: gzip, gzip\r\n" + sized(twice), nullptr},
      {"identity, gzip", "Content-Encoding: identity, gzip\r\n" + sized(gz), nullptr},
      {"gzip then identity", "Content-Encoding: gzip\r\nContent-Encoding: Identity\r\n" + sized(gz), nullptr},
      {"identity named twice", "Content-Encoding: identity\r\nContent-Encoding: identity\r\n" + sized(text), nullptr},
      {"a coding split from a supported one", "Content-Encoding: gzip\r\nContent-Encoding: compress\r\n" + sized(gz),
       "unsupported content encoding compress"},
      {"one length twice", "Content-Length: 21\r\n" + sized(text), nullptr},
      {"a list of one length", "Content-Length: 21, 21\r\n\r\n" + text, nullptr},
      {"differing lengths", "Content-Length: 20\r\n" + sized(text), "differing Content-Length values"},
      {"differing lengths in a list", "Content-Length: 21, 20\r\n\r\n" + text, "differing Content-Length values"},
      {"a length that overflows", "Content-Length: 99999999999999999999999\r\n\r\n" + text, "overflows"},
      {"a length that is not a number", "Content-Length: 2x1\r\n\r\n" + text, "overflows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + c.rest;
    QORLoopbackListener raw([&answer](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, answer);
    });
    QORWebSettings s = Settings(raw.Url());
    // One attempt for each case, so the log holds a single failure to compare.
    s.retries = 0;
    Use(s);
    QORUnicodeString got;
    EXPECT_EQ(Call("GET", "/listed", "", got), c.logged ? QOR_E_WS_TRANSPORT : S_OK);
    EXPECT_EQ(got.Std(), c.logged ? "" : text);
    if (c.logged) {
      EXPECT_TRUE(LogMentions("GET /listed: transport failure: ")) << (Log().empty() ? "" : Log().back());
      EXPECT_TRUE(LogMentions(c.logged)) << (Log().empty() ? "" : Log().back());
    }
  }
}

// A TLS server on 127.0.0.1: `openssl s_server` with a certificate and key,
// stopped when this goes away. Port 0 when it could not start.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key)
      : _server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"}) {
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    const std::string text = _server.ReadUntil(
        [](const std::string& t) { return t.find("ACCEPT 127.0.0.1:") != std::string::npos && t.back() == '\n'; });
    // Searched again because ReadUntil may have returned without the line, for instance when the
    // tool did not start. In that case port keeps its 0, which the test reports.
    const size_t at = text.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 17);
  }
  int port = 0;

 private:
  QORServerProcess _server;
};

// A refused server certificate is named by the check it failed, from the
// TLS library's verification result.
TEST_F(HttpTransportTest, RefusedCertificatesSayWhichCheckFailed) {
  const std::string dir = ::testing::TempDir() + "qor_tls_" + QORRandomHex();
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // -nodes leaves the key without a passphrase, so neither this command nor s_server stops to ask
  // for one.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // A redirection applies to one command only, which is why this is added after each openssl call
  // and not once at the end.
  const std::string quiet = " >/dev/null 2>&1";
  // A CA; server certificates for 127.0.0.1 from it (valid, expired, for
  // another name); one signed by nobody known.
  const std::string make =
      "cd " + dir + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -subj /CN=QOR-Test-CA -days 2" +
      quiet + " && openssl req " + key + " -keyout s.key -out s.csr -subj /CN=127.0.0.1" + quiet +
      " && printf 'subjectAltName=IP:127.0.0.1\\n' >ip.ext && printf 'subjectAltName=DNS:other.invalid\\n' >dns.ext" +
      " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ip.ext -out good.pem" +
      quiet + " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -days -1 -extfile ip.ext -out expired.pem" +
      quiet + " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -days 2 -extfile dns.ext -out other.pem" +
      quiet + " && openssl req -x509 " + key + " -keyout self.key -out self.pem -subj /CN=127.0.0.1 -days 2 -addext " +
      "subjectAltName=IP:127.0.0.1" + quiet;
  if (std::system(make.c_str()) != 0) {
    std::system(("rm -rf " + dir).c_str());
    GTEST_SKIP() << "the openssl tool cannot make the test certificates";
  }
  // In three of the cases exactly one property is wrong: the issuer, the date or the name. The
  // rest of the certificate is valid, so the message can only come from the check under test.
  const struct {
    const char* cert;
    const char* key;
    const char* logged;  // null: the exchange succeeds
  } cases[] = {
      {"good.pem", "s.key", nullptr},
      {"self.pem", "self.key", "TLS: the server's certificate has an unknown issuer"},
      {"expired.pem", "s.key", "TLS: the server's certificate has expired"},
      {"other.pem", "s.key", "TLS: the server's certificate does not match the host name (name mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // A new server for each certificate, stopped at the end of the pass when peer is destroyed.
    TlsPeer peer(dir + "/" + c.cert, dir + "/" + c.key);
    ASSERT_GT(peer.port, 0) << "openssl s_server did not start";
    QORWebSettings s = Settings("https://127.0.0.1:" + std::to_string(peer.port));
    // The same CA for all cases. self.pem was not signed by it and is not in this file, so its
    // issuer is unknown.
    s.caBundle = dir + "/ca.pem";
    s.retries = 0;
    Use(s);
    QORUnicodeString answer;
    const HRESULT hr = Call("GET", "/tls", "", answer);
    if (!c.logged) {
      EXPECT_EQ(hr, S_OK) << (Log().empty() ? "" : Log().back());
      continue;
    }
    EXPECT_EQ(hr, QOR_E_WS_TRANSPORT);
    EXPECT_TRUE(LogMentions(c.logged)) << (Log().empty() ? "" : Log().back());
    EXPECT_NE(QORCfgWebServices::LastFailure().reason.find(c.logged), std::string::npos)
        << QORCfgWebServices::LastFailure().reason;
    EXPECT_EQ(QORCfgWebServices::LastFailure().detail, QORWebFailure::Detail::Tls);
  }
  std::system(("rm -rf " + dir).c_str());
}

// Gzip of `chunks` times 16 MiB of zeros, built from one compressed chunk:
// after a full flush the compressor starts afresh, so every chunk but the
// first (which follows the gzip header) compresses to the same bytes.
std::string GzipOfZeros(int chunks) {
  const size_t chunk = size_t(16) << 20;
  const std::string zeros(chunk, '\0');
  z_stream z{};
  // 15 + 16 selects the gzip format. Z_RLE looks only for repeats of the previous byte, which is
  // all that a run of zeros needs and makes compressing 16 MiB quick.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_RLE);
  auto run = [&z](const std::string& in, int flush) {
    // Room for the whole output in one call: a full chunk gets 33,554 + 4,096 bytes, while zeros
    // shrink by about a thousand to one, to some 16 KiB. The 4,096 also serves the finishing call,
    // whose input is empty.
    std::string out(in.size() / 500 + 4096, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = run(zeros, Z_FULL_FLUSH);
  // The second chunk is the one that can be repeated. first also holds the gzip header, which must
  // appear only once.
  const std::string next = run(zeros, Z_FULL_FLUSH);
  std::string finish = run(std::string(), Z_FINISH);
  deflateEnd(&z);
  // The compressor saw two chunks, so its CRC and length are right for those two only.
  finish.resize(finish.size() - 8);  // the trailer is written below, for every chunk
  std::string gz = first;
  // Starts at 1 because first already stands for one chunk; chunks must be at least 1.
  for (int i = 1; i < chunks; ++i) gz += next;
  gz += finish;
  const uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(chunk));
  uLong crc = chunkCrc;
  // Computes the CRC of the joined data from the CRCs of its parts, so the zeros of 2 GiB never
  // have to be produced or read.
  for (int i = 1; i < chunks; ++i) crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(chunk));
  // gzip stores the length modulo 2^32, so the cast matches the format; for 128 chunks the value
  // is 2,147,483,648, which still fits.
  const uint32_t trailer[2] = {static_cast<uint32_t>(crc), static_cast<uint32_t>(chunk * static_cast<size_t>(chunks))};
  gz.append(reinterpret_cast<const char*>(trailer), sizeof trailer);  // little-endian, as gzip wants
  return gz;
}

// Resident memory of the process: now, and at its peak since ResetPeak.
size_t ResidentBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
// Writing 5 to this file makes Linux reset the peak, VmHWM, to the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

#if defined(__SANITIZE_THREAD__)
// One compiler family announces ThreadSanitizer with this macro, the other through __has_feature.
// That one is tested in a nested #if because a preprocessor that lacks it could not parse its use,
// even after a failed defined() on the same line.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(HttpTransportTest, DecodedBytesCountAgainstTheLimit) {
  // ThreadSanitizer's shadow memory is resident too, several times the
  // program's own, so the peak says nothing about the decoder there.
  if (kThreadSanitizer) GTEST_SKIP() << "resident memory is not measurable under ThreadSanitizer";
  const std::string bomb = GzipOfZeros(128);  // 2 GiB decoded
  // The compressed body must stay well under the 32 MiB limit set below. Otherwise the declared
  // length alone would be refused and the decoder would never run.
  ASSERT_LT(bomb.size(), size_t(3) << 20);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
      "Content-Length: " +
      std::to_string(bomb.size()) + "\r\n\r\n";
  QORLoopbackListener raw([&](int fd) {
    QORReadRawRequest(fd);
    QORSendAll(fd, head + bomb);
  });
  QORWebSettings s = Settings(raw.Url());
  s.maxAnswerBytes = size_t(32) << 20;
  s.totalTimeoutMs = 20000;
  Use(s);
  // After the bomb has been built, so that the memory used for making it does not count as the
  // decoder's peak.
  ResetPeak();
  const size_t before = ResidentBytes("VmRSS:");
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/bomb", "", answer), QOR_E_WS_TOO_LARGE);
  // Read straight after the call, before anything else can raise the peak.
  const size_t peak = ResidentBytes("VmHWM:");
  EXPECT_TRUE(answer.IsEmpty());
  raw.Stop();
  EXPECT_EQ(raw.Connections(), 1);
  EXPECT_TRUE(LogMentions("GET /bomb: answer larger than 33554432 bytes"));
  ASSERT_GT(peak, 0u);
  // The growth may reach the 32 MiB limit plus 64 MiB for other memory, 96 MiB in all, far from
  // the 2 GiB of decoded data. std::min keeps the unsigned subtraction from wrapping if the peak
  // is below the earlier value.
  EXPECT_LE(peak - std::min(peak, before), s.maxAnswerBytes + (size_t(64) << 20));
}

TEST_F(HttpTransportTest, AnswerBuffersAreSizedAndKept) {
  QORWebSettings s = Settings();
  // Without compression the declared length is the length of the answer itself, so the exact
  // buffer size can be predicted.
  s.compression = false;
  s.maxAnswerBytes = size_t(1) << 20;
  Use(s);
  // A declared length is reserved as it is, with the parser's padding; an
  // answer of unknown length grows, but never past the limit's room.
  struct Case {
    std::string path;
    size_t size, maxCapacity;
  };
  // The second size is exactly the limit of 1 MiB, so growing in steps must stop at limit plus
  // padding. With the lower bound checked below, both cases require a capacity of exactly size +
  // 64.
  const Case cases[] = {{"/sized/300000", 300000, 300000 + 64}, {"/chunked/1048576", 1048576, 1048576 + 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QORUnicodeString answer;
    ASSERT_EQ(Call("GET", c.path, "", answer), S_OK);
    EXPECT_EQ(answer.Std().size(), c.size);
    EXPECT_GE(answer.Std().capacity(), c.size + 64);
    EXPECT_LE(answer.Std().capacity(), c.maxCapacity);
  }

  // A released answer's memory receives the thread's next answer.
  QORUnicodeString first;
  ASSERT_EQ(Call("GET", "/sized/300000", "", first), S_OK);
  // Kept only to compare addresses; it is not read through after the release.
  const char* memory = first.Std().data();
  QORCfgWebServices::ReleaseAnswer(first);
  EXPECT_TRUE(first.IsEmpty());
  QORUnicodeString second;
  ASSERT_EQ(Call("GET", "/sized/1000", "", second), S_OK);
  // A 1,000-byte answer in the same place shows that the larger buffer was taken over and not
  // replaced by a smaller one.
  EXPECT_EQ(second.Std().data(), memory);
  EXPECT_EQ(second.Std(), std::string(1000, 'x'));
  // It stays with its thread.
  QORCfgWebServices::ReleaseAnswer(second);
  const char* otherMemory = nullptr;
  // The first thread still holds the released buffer while this one runs, so the new answer cannot
  // happen to be allocated at the same address. Only the address is carried out; the answer itself
  // is gone when the thread ends.
  std::thread([&otherMemory] {
    QORUnicodeString answer;
    if (QORCfgWebServices::CallWebService("GET", "/sized/1000", "", answer) == S_OK) otherMemory = answer.Std().data();
  }).join();
  EXPECT_NE(otherMemory, nullptr);
  EXPECT_NE(otherMemory, memory);

  // Turned off, a released answer is freed and the kept buffer with it, so
  // the next answer gets room of its own size.
  QORCfgWebServices::KeepAnswerBuffers(false);
  QORUnicodeString third;
  ASSERT_EQ(Call("GET", "/sized/1000", "", third), S_OK);
  // Reusing the buffer from above would show a capacity of at least 300,000, so a smaller one
  // means it was really given up.
  EXPECT_LT(third.Std().capacity(), 300000u);
  QORCfgWebServices::ReleaseAnswer(third);
  // Turned on again for the tests that follow in this process.
  QORCfgWebServices::KeepAnswerBuffers(true);
}

TEST_F(HttpTransportTest, ProgressReportsTheTransferOnItsThread) {
  struct Case {
    const char* path;
    uint64_t size, total;
  };
  // A chunked answer has no length to announce, so its total stays 0 to the end.
  const Case cases[] = {{"/sized/200000", 200000, 200000}, {"/chunked/200000", 200000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct Report {
      uint64_t received, total;
      std::thread::id thread;
    };
    std::vector<Report> reports;
    QORWebSettings s = Settings();
    s.compression = false;
    s.progress = [&reports](uint64_t received, uint64_t total) {
      // No lock here: the reports arrive on the thread that made the call, which the loop below
      // verifies.
      reports.push_back({received, total, std::this_thread::get_id()});
    };
    Use(s);
    QORUnicodeString answer;
    ASSERT_EQ(Call("GET", c.path, "", answer), S_OK);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().received, c.size);
    EXPECT_EQ(reports.back().total, c.total);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].thread, std::this_thread::get_id());
      // A report may come before the length is known, so 0 is accepted as well as the final total.
      EXPECT_TRUE(reports[i].total == 0 || reports[i].total == c.total);
      if (i > 0) {
        EXPECT_GE(reports[i].received, reports[i - 1].received);
      }
    }
  }
  // A progress function that throws abandons the transfer.
  QORWebSettings s = Settings();
  // The exception must come out as a failed call with a log line. It is thrown in the middle of a
  // libcurl transfer, and must not reach the caller of CallWebService.
  s.progress = [](uint64_t, uint64_t) { throw std::runtime_error("stop"); };
  Use(s);
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/sized/1000", "", answer), QOR_E_WS_TRANSPORT);
  EXPECT_TRUE(LogMentions("GET /sized/1000: transport failure: the progress function failed"));
}

TEST_F(HttpTransportTest, FirstUseMakesTheTransportFromTheEnvironment) {
  setenv("QOR_WS_BASE_URL", server->BaseUrl().c_str(), 1);
  // A null transport drops the installed one, and the next call makes its own from the
  // environment. The variable therefore has to be set before that call, not before this line.
  QORCfgWebServices::SetTransport(nullptr);
  QORUnicodeString answer;
  HRESULT hr = Call("GET", "/echo/default", "", answer);
  std::shared_ptr<QORWebTransport> made = QORCfgWebServices::GetTransport();
  // Removed before the checks, so it is gone even if one fails. The last check also shows that the
  // transport, once made, is kept and not built anew on later use.
  unsetenv("QOR_WS_BASE_URL");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(answer.Std(), "{\"echo\":\"GET /echo/default\"}");
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(QORCfgWebServices::GetTransport(), made);
}

// ---------------------------------------------------------------------------
// Settings from the environment.

class WebSettingsTest : public WebLayerTest {
 protected:
  // The variables that SetUp hides and TearDown puts back. One that FromEnvironment reads but this
  // list lacks would let the developer's own environment change the results, and a value set by a
  // test would stay for the next.
  const char* kVars[10] = {"QOR_WS_BASE_URL",        "QOR_WS_AUTHORIZATION",      "QOR_WS_AUTHORIZATION_FILE",
                           "QOR_WS_CA_BUNDLE",       "QOR_WS_CONNECT_TIMEOUT_MS", "QOR_WS_TIMEOUT_MS",
                           "QOR_WS_STALL_TIMEOUT_S", "QOR_WS_MAX_ANSWER_BYTES",   "QOR_WS_RETRIES",
                           "QOR_WS_COMPRESSION"};
  void SetUp() override {
    WebLayerTest::SetUp();
    for (const char* v : kVars) {
      // Copied into a string before unsetenv, because the pointer from getenv may not outlive a
      // change of the environment.
      if (const char* old = std::getenv(v)) _saved[v] = old;
      unsetenv(v);
    }
  }
  void TearDown() override {
    // Removes what the test has set, then restores only the saved ones, so a variable that was
    // unset before the test is unset after it.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& kv : _saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (!_file.empty()) std::remove(_file.c_str());
    WebLayerTest::TearDown();
  }
  // Writes the bytes exactly as given, line ends included, to a new randomly named file and
  // returns its path.
  std::string WriteFile(const std::string& text) {
    _file = ::testing::TempDir() + "qor_ws_auth_" + QORRandomHex();
    FILE* f = std::fopen(_file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return _file;
  }

 private:
  std::map<std::string, std::string> _saved;
  std::string _file;
};

TEST_F(WebSettingsTest, ReadsEveryVariable) {
  const std::string token = "Bearer fake-" + QORRandomHex();
  setenv("QOR_WS_BASE_URL", "https://plm.invalid:8443/app", 1);
  setenv("QOR_WS_AUTHORIZATION", token.c_str(), 1);
  setenv("QOR_WS_CA_BUNDLE", "/etc/ssl/test-ca.pem", 1);
  setenv("QOR_WS_CONNECT_TIMEOUT_MS", "250", 1);
  setenv("QOR_WS_TIMEOUT_MS", "900", 1);
  setenv("QOR_WS_STALL_TIMEOUT_S", "7", 1);
  setenv("QOR_WS_MAX_ANSWER_BYTES", "4096", 1);
  // 0 is a valid value for this and for the compression switch: it must be read as "none" and
  // "off", and not be taken for an unset variable.
  setenv("QOR_WS_RETRIES", "0", 1);
  setenv("QOR_WS_COMPRESSION", "0", 1);
  QORWebSettings s = QORWebSettings::FromEnvironment();
  EXPECT_EQ(s.invalid, "");
  EXPECT_EQ(s.baseUrl, "https://plm.invalid:8443/app");
  EXPECT_EQ(s.authorization, token);
  EXPECT_EQ(s.caBundle, "/etc/ssl/test-ca.pem");
  EXPECT_EQ(s.connectTimeoutMs, 250);
  EXPECT_EQ(s.totalTimeoutMs, 900);
  EXPECT_EQ(s.stallTimeoutS, 7);
  EXPECT_EQ(s.maxAnswerBytes, 4096u);
  EXPECT_EQ(s.retries, 0);
  EXPECT_FALSE(s.compression);
  EXPECT_TRUE(Log().empty());

  // Unset variables keep the defaults.
  for (const char* v : kVars) unsetenv(v);
  const QORWebSettings defaults = QORWebSettings::FromEnvironment();
  EXPECT_EQ(defaults.connectTimeoutMs, 10000);
  EXPECT_EQ(defaults.totalTimeoutMs, 120000);
  EXPECT_EQ(defaults.stallTimeoutS, 30);
  EXPECT_EQ(defaults.maxAnswerBytes, size_t(256) << 20);
  EXPECT_EQ(defaults.retries, 2);
  EXPECT_TRUE(defaults.compression);
  EXPECT_EQ(defaults.invalid, "");
}

// An invalid setting fails every call with QOR_E_WS_NOT_CONFIGURED, before
// anything is sent, and the log names the setting.
TEST_F(WebSettingsTest, InvalidSettingsFailTheCalls) {
  struct Case {
    const char* variable;
    const char* value;
    const char* logged;
  };
  // The numbers are read strictly: a leading blank, trailing letters, an empty value or a minus
  // sign fail, even in "-0", whose value would be in range. A variable that is set but empty is an
  // error, not a default. 86400001 is one above the upper limit.
  const Case cases[] = {
      {"QOR_WS_CONNECT_TIMEOUT_MS", "abc", "QOR_WS_CONNECT_TIMEOUT_MS is not a number (expected 1..86400000)"},
      {"QOR_WS_CONNECT_TIMEOUT_MS", "12x", "QOR_WS_CONNECT_TIMEOUT_MS is not a number"},
      {"QOR_WS_TIMEOUT_MS", "-5", "QOR_WS_TIMEOUT_MS is negative"},
      {"QOR_WS_TIMEOUT_MS", " 12", "QOR_WS_TIMEOUT_MS is not a number"},
      {"QOR_WS_TIMEOUT_MS", "86400001", "QOR_WS_TIMEOUT_MS is out of range"},
      {"QOR_WS_STALL_TIMEOUT_S", "0", "QOR_WS_STALL_TIMEOUT_S is out of range (expected 1..86400)"},
      {"QOR_WS_MAX_ANSWER_BYTES", "99999999999999999999999", "QOR_WS_MAX_ANSWER_BYTES is out of range"},
      {"QOR_WS_MAX_ANSWER_BYTES", "", "QOR_WS_MAX_ANSWER_BYTES is not a number"},
      {"QOR_WS_RETRIES", "11", "QOR_WS_RETRIES is out of range (expected 0..10)"},
      {"QOR_WS_RETRIES", "-0", "QOR_WS_RETRIES is negative"},
      {"QOR_WS_COMPRESSION", "yes", "QOR_WS_COMPRESSION is not a number (expected 0..1)"},
      {"QOR_WS_COMPRESSION", "2", "QOR_WS_COMPRESSION is out of range"},
      {"QOR_WS_BASE_URL", "http://127.0.0.1:1/app#", "QOR_WS_BASE_URL holds a query or a fragment"},
      {"QOR_WS_BASE_URL", "http://127.0.0.1:1/app?x=1", "QOR_WS_BASE_URL holds a query or a fragment"},
      {"QOR_WS_BASE_URL", "ftp://127.0.0.1:1/app", "QOR_WS_BASE_URL is not an http or https URL"},
      {"QOR_WS_BASE_URL", "file:///etc/passwd", "QOR_WS_BASE_URL is not an http or https URL"},
      {"QOR_WS_BASE_URL", "127.0.0.1:1/app", "QOR_WS_BASE_URL is not an http or https URL"},
      {"QOR_WS_AUTHORIZATION_FILE", "/nonexistent/qor-credential", "QOR_WS_AUTHORIZATION_FILE cannot be read"},
      {"QOR_WS_BASE_URL", "http://[::1", "QOR_WS_BASE_URL is not a valid URL"},
      {"QOR_WS_BASE_URL", "https://h:99999/app", "QOR_WS_BASE_URL is not a valid URL"},
      {"QOR_WS_CA_BUNDLE", "/tmp", "QOR_WS_CA_BUNDLE is not a regular file"},
      {"QOR_WS_CA_BUNDLE", "/dev/null", "QOR_WS_CA_BUNDLE is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "='" + c.value + "'");
    // Set before the variable under test, so that cases about the base URL itself overwrite it and
    // the others have a usable one. Their failure then has the named setting as its only cause.
    setenv("QOR_WS_BASE_URL", "http://127.0.0.1:1", 1);
    setenv(c.variable, c.value, 1);
    // Makes the next call read the environment again; without it the transport of the previous
    // case would answer.
    QORCfgWebServices::SetTransport(nullptr);
    QORUnicodeString answer;
    EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_NOT_CONFIGURED);
    EXPECT_TRUE(LogMentions("GET /echo: " + std::string(c.logged))) << (Log().empty() ? "" : Log().back());
    unsetenv(c.variable);
  }

  // Settings a host builds are checked the same way, through the same layers:
  // one attempt and one log line, whatever their retries and timeouts say. A
  // CA bundle on a FIFO, which libcurl's blocking open would wait on, is one.
  const std::string fifo = ::testing::TempDir() + "qor_ws_ca_" + QORRandomHex();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct HostCase {
    int retries;
    long totalTimeoutMs;
    std::string caBundle;
    const char* logged;
  };
  const HostCase hostCases[] = {
      {-1, 2000, "", "QORCfgWebServices: GET /x: QOR_WS_RETRIES is out of range (expected 0..10)"},
      {2, 0, "", "QORCfgWebServices: GET /x: QOR_WS_TIMEOUT_MS is out of range (expected 1..86400000)"},
      {2, -1, "", "QORCfgWebServices: GET /x: QOR_WS_TIMEOUT_MS is out of range (expected 1..86400000)"},
      {0, 2000, fifo, "QORCfgWebServices: GET /x: QOR_WS_CA_BUNDLE is not a regular file"},
  };
  for (const HostCase& c : hostCases) {
    SCOPED_TRACE(c.logged);
    QORWebSettings s;
    s.baseUrl = "http://127.0.0.1:1";
    s.retries = c.retries;
    s.totalTimeoutMs = c.totalTimeoutMs;
    s.caBundle = c.caBundle;
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(s));
    // The log keeps growing over the cases, so one new line is checked by difference.
    const size_t logged = Log().size();
    QORUnicodeString answer;
    EXPECT_EQ(Call("GET", "/x", "", answer), QOR_E_WS_NOT_CONFIGURED);
    ASSERT_EQ(Log().size(), logged + 1);
    EXPECT_EQ(Log().back(), c.logged);
    const QORWebFailure failure = QORCfgWebServices::LastFailure();
    EXPECT_EQ(failure.kind, QORWebFailure::Kind::NotConfigured);
    // Holds for the case with two retries as well: an unusable setting will not improve by trying
    // again.
    EXPECT_EQ(failure.attempts, 1);
  }
  unlink(fifo.c_str());
}

TEST_F(WebSettingsTest, AuthorizationFromFile) {
  const std::string token = "Bearer fake-" + QORRandomHex();
  // Only the first line counts, and the carriage return before its line end is dropped: the value
  // must equal the token alone. setenv copies the path, so the temporary string may go.
  setenv("QOR_WS_AUTHORIZATION_FILE", WriteFile(token + "\r\nsecond line\n").c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().authorization, token);

  // The variable itself wins over the file.
  const std::string direct = "Bearer fake-" + QORRandomHex();
  setenv("QOR_WS_AUTHORIZATION", direct.c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().authorization, direct);
  unsetenv("QOR_WS_AUTHORIZATION");

  // A file that cannot be read, or whose first line is empty, makes the
  // settings unusable rather than sending requests without the credential.
  for (const std::string& file : {::testing::TempDir() + "absent-" + QORRandomHex(), WriteFile("\n" + token + "\n")}) {
    setenv("QOR_WS_AUTHORIZATION_FILE", file.c_str(), 1);
    QORWebSettings s = QORWebSettings::FromEnvironment();
    EXPECT_EQ(s.authorization, "");
    EXPECT_NE(s.invalid.find("QOR_WS_AUTHORIZATION_FILE"), std::string::npos);
  }
  EXPECT_FALSE(LogMentions(token.substr(7)));
}

// The one check of a base URL, which every host that takes one shares: the
// first fault found, and the settings' reason for each.
TEST_F(WebSettingsTest, OneCheckOfABaseUrl) {
  using Fault = QORWebSettings::UrlFault;
  const struct {
    std::string url;
    Fault fault;
    const char* logged;  // what the settings say; null: usable
  } cases[] = {
      {"", Fault::Empty, "no base URL configured"},
      {"ftp://h/", Fault::NotHttp, "QOR_WS_BASE_URL is not an http or https URL"},
      {"http://", Fault::NotHttp, "QOR_WS_BASE_URL is not an http or https URL"},
      {"https:/h", Fault::NotHttp, "QOR_WS_BASE_URL is not an http or https URL"},
      {"http://h/a b", Fault::BlankOrControl, "QOR_WS_BASE_URL holds a blank or a control character"},
      {"http://h/\x01", Fault::BlankOrControl, "QOR_WS_BASE_URL holds a blank or a control character"},
      {"http://h/\x7f?", Fault::BlankOrControl, "QOR_WS_BASE_URL holds a blank or a control character"},
      {"http://h/" + std::string(2040, 'a'), Fault::TooLong, "QOR_WS_BASE_URL is longer than 2048 bytes"},
      {"http://h/a?b=1", Fault::QueryOrFragment, "QOR_WS_BASE_URL holds a query or a fragment"},
      {"http://h/a#top", Fault::QueryOrFragment, "QOR_WS_BASE_URL holds a query or a fragment"},
      {"http://[::1", Fault::Unparsable, "QOR_WS_BASE_URL is not a valid URL"},
      {"HTTPS://h:8443/app/", Fault::None, nullptr},
      {"http://127.0.0.1:1", Fault::None, nullptr},
  };
  for (const auto& c : cases) {
    // Shortened so that the long URL does not fill the trace of a failure.
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(QORWebSettings::CheckBaseUrl(c.url), c.fault);
    QORWebSettings s;
    s.baseUrl = c.url;
    if (c.logged) {
      EXPECT_NE(s.Problem().find(c.logged), std::string::npos) << s.Problem();
    } else {
      EXPECT_EQ(s.Problem(), "");
    }
  }
}

// A host that puts its own values in some fields leaves their variables
// unread, so that their values in the environment neither count nor make
// the settings unusable; the others are read as ever.
TEST_F(WebSettingsTest, VariablesAHostReplacesAreNotRead) {
  setenv("QOR_WS_BASE_URL", "ftp://elsewhere/", 1);
  setenv("QOR_WS_RETRIES", "many", 1);
  setenv("QOR_WS_AUTHORIZATION", "Bearer fake-env", 1);
  setenv("QOR_WS_TIMEOUT_MS", "1500", 1);
  // First shows that these values do make the settings unusable when they are read; without it the
  // check after the exclusion would prove little.
  EXPECT_NE(QORWebSettings::FromEnvironment().invalid, "");
  const QORWebSettings s =
      QORWebSettings::FromEnvironment({"QOR_WS_BASE_URL", "QOR_WS_RETRIES", "QOR_WS_AUTHORIZATION"});
  EXPECT_EQ(s.invalid, "");
  EXPECT_EQ(s.baseUrl, "");
  // Compared with a default-constructed object and not with a number, so it stays right if the
  // default changes.
  EXPECT_EQ(s.retries, QORWebSettings().retries);
  EXPECT_EQ(s.authorization, "");
  EXPECT_EQ(s.totalTimeoutMs, 1500);

  // The credential file as the variable reads it.
  const std::string token = "Bearer fake-" + QORRandomHex();
  std::string read;
  // The return value is the reason for a failure, empty on success; the credential comes back
  // through the second argument.
  EXPECT_EQ(QORWebSettings::ReadAuthorizationFile(WriteFile(token + "\r\nnext\n"), read), "");
  EXPECT_EQ(read, token);
  // Emptied so that the last check shows the failed read stored nothing.
  read.clear();
  EXPECT_EQ(QORWebSettings::ReadAuthorizationFile(WriteFile("\n"), read),
            "QOR_WS_AUTHORIZATION_FILE cannot be read or its first line is empty");
  EXPECT_EQ(read, "");
}

// The credential file is read within bounds: whatever it names, reading it
// neither blocks nor grows without end, and a credential that would be sent
// with a control byte in its header is refused. The reason names the
// setting, never the value.
TEST_F(WebSettingsTest, CredentialFileIsReadWithinBounds) {
  const std::string secret = "fake-" + QORRandomHex();
  const std::string dir = ::testing::TempDir() + "qor_ws_cred_" + QORRandomHex();
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto file = [&dir](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  // Opening a FIFO for reading normally waits until a writer appears, and none does here: if the
  // read did not refuse it, the test would hang.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string line = "Bearer " + secret + "\n";
  struct Case {
    const char* what;
    std::string path;
    const char* invalid;  // null: accepted
  };
  // The size limit covers the whole file, not only the line used: padding brings one file to
  // exactly 65,536 bytes and the next to one more. The length 8 given with "Bearer \0" keeps the
  // NUL, at which a plain literal would end.
  const Case cases[] = {
      {"a regular file of 64 KiB", file("full", line + std::string(65536 - line.size(), 'x')), nullptr},
      {"one byte more", file("over", line + std::string(65537 - line.size(), 'x')), "is larger than 65536 bytes"},
      {"an endless device", "/dev/zero", "is not a regular file"},
      {"a FIFO without a writer", fifo, "is not a regular file"},
      {"a directory", dir, "is not a regular file"},
      {"an escape byte", file("esc", "Bearer \x1b[2J" + secret + "\n"), "holds a control character in its first line"},
      {"a NUL byte", file("nul", std::string("Bearer \0", 8) + secret + "\n"),
       "holds a control character in its first line"},
      {"a tab inside", file("tab", "Bearer\t" + secret + "\n"), "holds a control character in its first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("QOR_WS_AUTHORIZATION_FILE", c.path.c_str(), 1);
    const QORWebSettings s = QORWebSettings::FromEnvironment();
    if (!c.invalid) {
      EXPECT_EQ(s.invalid, "");
      EXPECT_EQ(s.authorization, "Bearer " + secret);
      continue;
    }
    // An exact comparison, so the reason can contain nothing but the setting's name and the fault,
    // and no part of the file.
    EXPECT_EQ(s.invalid, std::string("QOR_WS_AUTHORIZATION_FILE ") + c.invalid);
    // With a usable base URL in place, the credential is the only thing left that can make the
    // call fail as not configured.
    setenv("QOR_WS_BASE_URL", "http://127.0.0.1:1", 1);
    QORCfgWebServices::SetTransport(nullptr);
    QORUnicodeString answer;
    EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_NOT_CONFIGURED);
    EXPECT_EQ(QORCfgWebServices::LastFailure().kind, QORWebFailure::Kind::NotConfigured);
  }
  // Removed first, so that the control character in the variable itself is what the next reading
  // reports.
  unsetenv("QOR_WS_AUTHORIZATION_FILE");
  setenv("QOR_WS_AUTHORIZATION", ("Bearer " + secret + "\x07").c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().invalid, "QOR_WS_AUTHORIZATION holds a control character");
  for (const char* name : {"full", "over", "esc", "nul", "tab", "fifo"}) std::remove((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  EXPECT_FALSE(LogMentions(secret));
}

// ---------------------------------------------------------------------------
// Scripted transport, the fault seam and BuildJsonList.

class WebServicesTest : public WebLayerTest {
 protected:
  void SetUp() override {
    WebLayerTest::SetUp();
    scripted = std::make_shared<QORScriptedTransport>();
    // Set after the base has set up, so calls in these tests go to the script and not to a server.
    QORCfgWebServices::SetTransport(scripted);
  }
  std::shared_ptr<QORScriptedTransport> scripted;
};

TEST_F(WebServicesTest, ScriptedQueueThenDefault) {
  scripted->Push("first");
  // A scripted failure can carry an answer too, and both reach the caller: the step below expects
  // "second" together with the timeout.
  scripted->Push("second", QOR_E_WS_TIMEOUT);
  scripted->SetDefault("fallback", S_FALSE);
  struct Step {
    HRESULT result;
    const char* answer;
  };
  // Two calls use up the queue; the third and fourth both get the default, which is not consumed.
  // S_FALSE must arrive as it is and not be turned into S_OK.
  const Step steps[] = {{S_OK, "first"}, {QOR_E_WS_TIMEOUT, "second"}, {S_FALSE, "fallback"}, {S_FALSE, "fallback"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    QORUnicodeString answer("stale");
    EXPECT_EQ(Call("POST", "/p" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}", answer), steps[i].result);
    EXPECT_EQ(answer.Std(), steps[i].answer);
  }
  std::vector<QORWebRequest> requests = scripted->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/p2");
  EXPECT_EQ(requests[2].body, "{\"i\":2}");
  scripted->ClearRequests();
  EXPECT_EQ(scripted->RequestCount(), 0u);
}

TEST_F(WebServicesTest, ScriptedHandlerComesBeforeTheQueue) {
  scripted->Push("queued");
  // The handler calls RequestCount on the same transport, so the transport must not hold its lock
  // while the handler runs. The "#1" in the answer shows that the request is counted before the
  // handler is asked.
  scripted->SetHandler([this](const QORWebRequest& r) {
    // The handler may look at the transport it serves.
    return QORScriptedTransport::Reply{S_OK, r.method + " " + r.path + " #" + std::to_string(scripted->RequestCount())};
  });
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/h", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "GET /h #1");
  EXPECT_GE(answer.Std().capacity(), answer.Std().size() + 64);
  // Without a handler the queue takes over, and its entry is still there: the handled call did not
  // use it up.
  scripted->SetHandler(nullptr);
  EXPECT_EQ(Call("GET", "/q", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "queued");
  EXPECT_EQ(scripted->RequestCount(), 2u);
}

TEST_F(WebServicesTest, FaultSeamComesFirst) {
  QORPlatformFault f;
  f.result = QOR_E_WS_TRANSPORT;
  // The fault applies to one call only, so the second goes through to the script.
  f.times = 1;
  QORPlatformFaults::Set(QORPlatformOp::CallWebService, f);
  scripted->SetDefault("ok");
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/a", "", answer), QOR_E_WS_TRANSPORT);
  // The failing call never reached the transport, whereas the platform's own counter below
  // includes it and gives 2.
  EXPECT_EQ(scripted->RequestCount(), 0u);
  EXPECT_EQ(Call("GET", "/a", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "ok");
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::CallWebService), 2);
}

QORListValQORPLMID Ids(std::initializer_list<const char*> pids) {
  QORListValQORPLMID ids;
  for (const char* p : pids) ids.Append(QORPLMID::FromPhysicalId(p));
  return ids;
}

std::vector<std::string> Texts(const std::vector<QORUnicodeString>& v) {
  std::vector<std::string> out;
  for (const QORUnicodeString& s : v) out.emplace_back(s.View());
  return out;
}

TEST_F(WebServicesTest, BuildJsonListAppendsInOrder) {
  std::vector<QORUnicodeString> out{QORUnicodeString("before")};
  EXPECT_EQ(QORCfgWebServices::BuildJsonList(Ids({"c3", "a1", "b2"}), out), S_OK);
  // The text already in the vector stays in front, and the identifiers follow in list order,
  // neither sorted nor replacing it.
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"before", "c3", "a1", "b2"}));

  QORListValQORPLMID withNull = Ids({"a1"});
  // One null identifier among valid ones is enough for the whole call to be refused.
  withNull.Append(QORPLMID_Null);
  std::vector<QORUnicodeString> failed;
  EXPECT_EQ(QORCfgWebServices::BuildJsonList(withNull, failed), E_INVALIDARG);
}

TEST_F(WebServicesTest, BuildJsonListFault) {
  struct Case {
    // How many entries the faulted call leaves in the output. With -1 the call returns the result
    // at once, before asking for any physical identifier; from 0 upwards it goes through all three
    // and then keeps the first keep of them, so 5 keeps the three there are.
    int keep;
    HRESULT result;
    std::vector<std::string> expected;
    int physicalIdCalls;
  };
  const Case cases[] = {
      {-1, E_FAIL, {}, 0},
      {-1, S_FALSE, {}, 0},
      {0, E_FAIL, {}, 3},
      {2, S_FALSE, {"p1", "p2"}, 3},
      {5, S_OK, {"p1", "p2", "p3"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    // Also sets the call counts back to zero, which the count of GetPhysicalID at the end of each
    // pass depends on. It has to come before Set, as it would remove the new fault.
    QORPlatformFaults::Reset();
    QORPlatformFault f;
    f.result = c.result;
    f.keep = c.keep;
    QORPlatformFaults::Set(QORPlatformOp::BuildJsonList, f);
    std::vector<QORUnicodeString> out;
    EXPECT_EQ(QORCfgWebServices::BuildJsonList(Ids({"p1", "p2", "p3"}), out), c.result);
    EXPECT_EQ(Texts(out), c.expected);
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPhysicalID), c.physicalIdCalls);
  }
}

}  // namespace
