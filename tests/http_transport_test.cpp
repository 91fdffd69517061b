// The web-service layer of the stand-in platform: the libcurl transport
// against loopback servers, the transport selection, the scripted transport
// and BuildJsonList.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QORPlatformFaults.h"

namespace {

std::string RandomHex() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// What the loopback server saw of one request.
struct Seen {
  std::string method, path, target, body, contentType, contentLength, accept;
  std::optional<std::string> authorization;
  int remotePort = -1;
};

// One cpp-httplib server for the whole suite: stopping it waits for
// kept-alive connections to time out, so it is stopped once.
class LoopbackServer {
 public:
  LoopbackServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      s.target = req.target;
      s.body = req.body;
      s.contentType = req.get_header_value("Content-Type");
      s.contentLength = req.get_header_value("Content-Length");
      s.accept = req.get_header_value("Accept");
      if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
      s.remotePort = req.remote_port;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.push_back(s);
      }
      res.set_content("{\"echo\":\"" + req.method + " " + req.target + "\"}", "application/json");
    };
    _svr.Get("/echo.*", record);
    _svr.Post("/echo.*", record);
    _svr.Put("/echo.*", record);
    _svr.Patch("/echo.*", record);
    _svr.Delete("/echo.*", record);
    _svr.Get(R"(/status/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res);
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"error\":\"details that must not reach the caller\"}", "application/json");
    });
    _svr.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo/target"); });
    _svr.Get("/sleep", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.set_content("{}", "application/json");
    });
    _svr.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    _svr.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string chunk(std::min<size_t>(64, total - offset), 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    _svr.set_keep_alive_timeout(1);
    _svr.set_tcp_nodelay(true);
    _port = _svr.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _svr.listen_after_bind(); });
    while (!_svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    _svr.stop();
    _thread.join();
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }
  int Port() const { return _port; }
  std::vector<Seen> SeenRequests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _seen.clear();
  }

 private:
  httplib::Server _svr;
  int _port = -1;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::vector<Seen> _seen;
};

int ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads one request: its head and a Content-Length body.
std::string ReadRequest(int fd) {
  std::string text;
  char buf[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = text.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  size_t at = text.find("Content-Length: ");
  if (at != std::string::npos && at < headEnd) length = std::stoul(text.substr(at + 16));
  while (text.size() < headEnd + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A server on a raw loopback socket that runs a script on one connection,
// for what cpp-httplib cannot do: read a body sent with GET, or cut the
// connection.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> script) {
    _fd = ListenOnLoopback(_port);
    listen(_fd, 1);
    _thread = std::thread([this, script] {
      int client = accept(_fd, nullptr, nullptr);
      if (client < 0) return;
      script(client);
      close(client);
    });
  }
  ~RawServer() { Join(); }
  void Join() {
    if (!_thread.joinable()) return;
    shutdown(_fd, SHUT_RDWR);  // wakes accept when no client came
    _thread.join();
    close(_fd);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }

 private:
  int _fd = -1;
  int _port = -1;
  std::thread _thread;
};

// Records the platform log and restores the platform after each test.
class WebLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORPlatformFaults::Reset();
    QORPlatformLog::SetSink([this](const std::string& component, const std::string& message) {
      std::lock_guard<std::mutex> lock(_logMutex);
      _log.push_back(component + ": " + message);
    });
  }
  void TearDown() override {
    QORCfgWebServices::SetTransport(nullptr);
    QORPlatformLog::SetSink({});
    QORPlatformFaults::Reset();
  }
  static HRESULT Call(const std::string& method, const std::string& path, const std::string& body,
                      QORUnicodeString& answer) {
    return QORCfgWebServices::CallWebService(method, path, body, answer);
  }
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(_logMutex);
    return _log;
  }
  bool LogMentions(const std::string& text) const {
    for (const std::string& line : Log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex _logMutex;
  std::vector<std::string> _log;
};

class HttpTransportTest : public WebLayerTest {
 protected:
  static void SetUpTestSuite() {
    // Loopback traffic must not go through a proxy of the environment.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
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

  static QORWebSettings Settings(const std::string& baseUrl = server->BaseUrl()) {
    QORWebSettings s;
    s.baseUrl = baseUrl;
    s.connectTimeoutMs = 300;
    s.totalTimeoutMs = 2000;
    s.stallTimeoutS = 2;
    return s;
  }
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
    server->Clear();
    QORUnicodeString answer;
    ASSERT_EQ(Call(c.method, c.target, c.body, answer), S_OK);
    EXPECT_EQ(answer.Std(), std::string("{\"echo\":\"") + c.method + " " + c.target + "\"}");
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
      EXPECT_EQ(seen[0].contentLength, std::to_string(std::string(c.body).size()));
    }
  }
}

TEST_F(HttpTransportTest, GetCarriesJsonBody) {
  std::string received;
  RawServer raw([&received](int fd) {
    received = ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  });
  Use(Settings(raw.BaseUrl()));
  const std::string body = "{\"ids\":[\"p1\",\"p2\"]}";
  QORUnicodeString answer;
  ASSERT_EQ(Call("GET", "/query", body, answer), S_OK);
  raw.Join();
  EXPECT_EQ(answer.Std(), "{\"a\":1}");
  EXPECT_EQ(received.rfind("GET /query HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(received.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(received.find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(received.substr(received.size() - body.size()), body);
}

TEST_F(HttpTransportTest, AuthorizationIsSentButNeverLogged) {
  const std::string token = "Bearer fake-" + RandomHex();
  const std::string password = "pw-" + RandomHex();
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
  s.maxAnswerBytes = 10;
  Use(s);
  EXPECT_EQ(Call("GET", "/sized/100", "", answer), QOR_E_WS_TOO_LARGE);
  int refusedPort = 0;
  close(ListenOnLoopback(refusedPort));
  s.baseUrl = "http://user:" + password + "@127.0.0.1:" + std::to_string(refusedPort);
  Use(s);
  EXPECT_EQ(Call("GET", "/echo", "", answer), QOR_E_WS_TRANSPORT);
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_FALSE(LogMentions(token.substr(7)));
  EXPECT_FALSE(LogMentions(password));
  EXPECT_FALSE(LogMentions("user:"));
}

TEST_F(HttpTransportTest, HandleTakesTheSettingsOfEachTransport) {
  // Both transports run on this thread and so share its handle.
  QORWebSettings withAuth = Settings();
  withAuth.authorization = "Bearer fake-" + RandomHex();
  std::shared_ptr<QORWebTransport> a = QORMakeHttpTransport(withAuth);
  QORWebSettings limited = Settings();
  limited.maxAnswerBytes = 10;
  std::shared_ptr<QORWebTransport> b = QORMakeHttpTransport(limited);
  std::string answer;
  ASSERT_EQ(a->Send({"GET", "/echo/a", ""}, answer), S_OK);
  ASSERT_EQ(b->Send({"POST", "/echo/b", ""}, answer), QOR_E_WS_TOO_LARGE);
  ASSERT_EQ(a->Send({"GET", "/sized/100", ""}, answer), S_OK);
  std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, withAuth.authorization);
  EXPECT_FALSE(seen[1].authorization.has_value());
  EXPECT_EQ(seen[1].method, "POST");
}

TEST_F(HttpTransportTest, ConnectionIsReusedOnOneThread) {
  Use(Settings());
  QORUnicodeString answer;
  ASSERT_EQ(Call("GET", "/echo/1", "", answer), S_OK);
  ASSERT_EQ(Call("POST", "/echo/2", "{}", answer), S_OK);
  std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST_F(HttpTransportTest, CallsFromSeveralThreadsGetTheirOwnAnswers) {
  Use(Settings());
  constexpr int kThreads = 4, kCalls = 5;
  std::vector<std::thread> threads;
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
  EXPECT_EQ(server->SeenRequests().size(), size_t(kThreads * kCalls));
}

TEST_F(HttpTransportTest, StatusOutside2xxGivesItsCodeAndNoAnswer) {
  Use(Settings());
  // Redirects are not followed: a 3xx is a failed status too.
  for (int status : {302, 404, 500}) {
    SCOPED_TRACE(status);
    server->Clear();
    QORUnicodeString answer("stale");
    std::string path = status == 302 ? "/redirect" : "/status/" + std::to_string(status);
    EXPECT_EQ(Call("GET", path, "", answer), QOR_E_WS_HTTP_STATUS(status));
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_TRUE(LogMentions("GET " + path + ": HTTP status " + std::to_string(status)));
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
  EXPECT_TRUE(LogMentions("GET /sleep: timed out"));
}

TEST_F(HttpTransportTest, RefusedConnectionIsATransportFailure) {
  int port = 0;
  close(ListenOnLoopback(port));
  Use(Settings("http://127.0.0.1:" + std::to_string(port)));
  QORUnicodeString answer;
  EXPECT_EQ(Call("POST", "/echo", "{}", answer), QOR_E_WS_TRANSPORT);
  EXPECT_TRUE(LogMentions("POST /echo: transport failure"));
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
  EXPECT_EQ(Call("GET /x HTTP/1.1\r\nX-Injected: 1\r\n", "/echo", "", answer), E_INVALIDARG);
  EXPECT_EQ(Call("", "/echo", "", answer), E_INVALIDARG);
  EXPECT_TRUE(server->SeenRequests().empty());
}

TEST_F(HttpTransportTest, CutConnectionIsATransportFailure) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    size_t bodySize;
  };
  const Case cases[] = {
      {"partial answer",
       [](int fd) {
         ReadRequest(fd);
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"partial\":");
       },
       2},
      {"closed without an answer", [](int fd) { ReadRequest(fd); }, 2},
      // Closing with the body unread resets the connection while the client
      // is still writing: a write to a dead socket must not raise SIGPIPE.
      {"closed during the upload", [](int) {}, size_t(8) << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.script);
    Use(Settings(raw.BaseUrl()));
    QORUnicodeString answer;
    EXPECT_EQ(Call("POST", "/cut", "\"" + std::string(c.bodySize - 2, 'z') + "\"", answer), QOR_E_WS_TRANSPORT);
    EXPECT_TRUE(answer.IsEmpty());
  }
}

TEST_F(HttpTransportTest, FirstUseMakesTheTransportFromTheEnvironment) {
  setenv("QOR_WS_BASE_URL", server->BaseUrl().c_str(), 1);
  QORCfgWebServices::SetTransport(nullptr);
  QORUnicodeString answer;
  HRESULT hr = Call("GET", "/echo/default", "", answer);
  std::shared_ptr<QORWebTransport> made = QORCfgWebServices::GetTransport();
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
  const char* kVars[8] = {"QOR_WS_BASE_URL",        "QOR_WS_AUTHORIZATION",      "QOR_WS_AUTHORIZATION_FILE",
                          "QOR_WS_CA_BUNDLE",       "QOR_WS_CONNECT_TIMEOUT_MS", "QOR_WS_TIMEOUT_MS",
                          "QOR_WS_STALL_TIMEOUT_S", "QOR_WS_MAX_ANSWER_BYTES"};
  void SetUp() override {
    WebLayerTest::SetUp();
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) _saved[v] = old;
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& kv : _saved) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (!_file.empty()) std::remove(_file.c_str());
    WebLayerTest::TearDown();
  }
  std::string WriteFile(const std::string& text) {
    _file = ::testing::TempDir() + "qor_ws_auth_" + RandomHex();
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
  const std::string token = "Bearer fake-" + RandomHex();
  setenv("QOR_WS_BASE_URL", "https://plm.invalid:8443/app", 1);
  setenv("QOR_WS_AUTHORIZATION", token.c_str(), 1);
  setenv("QOR_WS_CA_BUNDLE", "/etc/ssl/test-ca.pem", 1);
  setenv("QOR_WS_CONNECT_TIMEOUT_MS", "250", 1);
  setenv("QOR_WS_TIMEOUT_MS", "900", 1);
  setenv("QOR_WS_STALL_TIMEOUT_S", "7", 1);
  setenv("QOR_WS_MAX_ANSWER_BYTES", "4096", 1);
  QORWebSettings s = QORWebSettings::FromEnvironment();
  EXPECT_EQ(s.baseUrl, "https://plm.invalid:8443/app");
  EXPECT_EQ(s.authorization, token);
  EXPECT_EQ(s.caBundle, "/etc/ssl/test-ca.pem");
  EXPECT_EQ(s.connectTimeoutMs, 250);
  EXPECT_EQ(s.totalTimeoutMs, 900);
  EXPECT_EQ(s.stallTimeoutS, 7);
  EXPECT_EQ(s.maxAnswerBytes, 4096u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(WebSettingsTest, InvalidNumbersKeepTheDefaults) {
  const QORWebSettings defaults;
  for (const char* bad : {"abc", "-5", "0", "12x", " 12", "", "99999999999999999999999"}) {
    SCOPED_TRACE(std::string("value '") + bad + "'");
    setenv("QOR_WS_CONNECT_TIMEOUT_MS", bad, 1);
    setenv("QOR_WS_TIMEOUT_MS", bad, 1);
    setenv("QOR_WS_STALL_TIMEOUT_S", bad, 1);
    setenv("QOR_WS_MAX_ANSWER_BYTES", bad, 1);
    size_t before = Log().size();
    QORWebSettings s = QORWebSettings::FromEnvironment();
    EXPECT_EQ(s.connectTimeoutMs, defaults.connectTimeoutMs);
    EXPECT_EQ(s.totalTimeoutMs, defaults.totalTimeoutMs);
    EXPECT_EQ(s.stallTimeoutS, defaults.stallTimeoutS);
    EXPECT_EQ(s.maxAnswerBytes, defaults.maxAnswerBytes);
    EXPECT_EQ(Log().size(), before + 4);
  }
  EXPECT_TRUE(LogMentions("QOR_WS_MAX_ANSWER_BYTES"));
}

TEST_F(WebSettingsTest, AuthorizationFromFile) {
  const std::string token = "Bearer fake-" + RandomHex();
  setenv("QOR_WS_AUTHORIZATION_FILE", WriteFile(token + "\r\nsecond line\n").c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().authorization, token);

  // The variable itself wins over the file.
  const std::string direct = "Bearer fake-" + RandomHex();
  setenv("QOR_WS_AUTHORIZATION", direct.c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().authorization, direct);
  unsetenv("QOR_WS_AUTHORIZATION");

  setenv("QOR_WS_AUTHORIZATION_FILE", (::testing::TempDir() + "absent-" + RandomHex()).c_str(), 1);
  EXPECT_EQ(QORWebSettings::FromEnvironment().authorization, "");
  EXPECT_TRUE(LogMentions("QOR_WS_AUTHORIZATION_FILE"));
  EXPECT_FALSE(LogMentions(token.substr(7)));
}

// ---------------------------------------------------------------------------
// Scripted transport, the fault seam and BuildJsonList.

class WebServicesTest : public WebLayerTest {
 protected:
  void SetUp() override {
    WebLayerTest::SetUp();
    scripted = std::make_shared<QORScriptedTransport>();
    QORCfgWebServices::SetTransport(scripted);
  }
  std::shared_ptr<QORScriptedTransport> scripted;
};

TEST_F(WebServicesTest, ScriptedQueueThenDefault) {
  scripted->Push("first");
  scripted->Push("second", QOR_E_WS_TIMEOUT);
  scripted->SetDefault("fallback", S_FALSE);
  struct Step {
    HRESULT result;
    const char* answer;
  };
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
  scripted->SetHandler([this](const QORWebRequest& r) {
    // The handler may look at the transport it serves.
    return QORScriptedTransport::Reply{S_OK, r.method + " " + r.path + " #" + std::to_string(scripted->RequestCount())};
  });
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/h", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "GET /h #1");
  EXPECT_GE(answer.Std().capacity(), answer.Std().size() + 64);
  scripted->SetHandler(nullptr);
  EXPECT_EQ(Call("GET", "/q", "", answer), S_OK);
  EXPECT_EQ(answer.Std(), "queued");
  EXPECT_EQ(scripted->RequestCount(), 2u);
}

TEST_F(WebServicesTest, FaultSeamComesFirst) {
  QORPlatformFault f;
  f.result = QOR_E_WS_TRANSPORT;
  f.times = 1;
  QORPlatformFaults::Set(QORPlatformOp::CallWebService, f);
  scripted->SetDefault("ok");
  QORUnicodeString answer;
  EXPECT_EQ(Call("GET", "/a", "", answer), QOR_E_WS_TRANSPORT);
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
  for (const QORUnicodeString& s : v) out.push_back(s.Std());
  return out;
}

TEST_F(WebServicesTest, BuildJsonListAppendsInOrder) {
  std::vector<QORUnicodeString> out{QORUnicodeString("before")};
  EXPECT_EQ(QORCfgWebServices::BuildJsonList(Ids({"c3", "a1", "b2"}), out), S_OK);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"before", "c3", "a1", "b2"}));

  QORListValQORPLMID withNull = Ids({"a1"});
  withNull.Append(QORPLMID_Null);
  std::vector<QORUnicodeString> failed;
  EXPECT_EQ(QORCfgWebServices::BuildJsonList(withNull, failed), E_INVALIDARG);
}

TEST_F(WebServicesTest, BuildJsonListFault) {
  struct Case {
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
