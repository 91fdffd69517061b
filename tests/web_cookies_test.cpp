// Cookies of the HTTP transport against a loopback server that opens a
// session on a login path and answers its private path only to that
// session: sent back from every thread, to the host that set them only,
// loaded from a cookie file, written to a cookie jar, and never shown.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "QORHttplibServer.h"
#include "QORPeers.h"
#include "QORTestSupport.h"
#include "QORWebTransport.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// One request as the server saw it.
struct Seen {
  std::string host, path, cookie;
};

// /login opens a new session (the value changes at every login), /logout
// removes the cookie, /private answers 200 only to the current session and
// 401 otherwise, /busy answers 503 with a cookie once, then 200. Every
// answer but /private's 200 also sets a "probe" cookie whose value is
// another secret.
class SessionServer {
 public:
  SessionServer() : _http([this](httplib::Server& svr) { Routes(svr); }) {}
  std::string Url() const { return _http.Url(); }
  int Port() const { return _http.Port(); }
  std::string Session() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _session;
  }
  std::string Probe() const { return _probe; }
  std::vector<Seen> SeenRequests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _seen.clear();
  }
  // Waits (at most 10 s) until a request to /held has arrived.
  bool WaitForHeld() {
    std::unique_lock<std::mutex> lock(_holdMutex);
    return _holdChanged.wait_for(lock, std::chrono::seconds(10), [this] { return _held; });
  }
  // Lets /held answer.
  void Release() {
    std::lock_guard<std::mutex> lock(_holdMutex);
    _released = true;
    _holdChanged.notify_all();
  }

 private:
  void Routes(httplib::Server& svr) {
    svr.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      _session = "s-" + QORRandomHex() + QORRandomHex();
      res.set_header("Set-Cookie", "session=" + _session + "; Path=/; HttpOnly");
      res.set_content("{}", "application/json");
    });
    svr.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      res.set_header("Set-Cookie", "session=; Path=/; Max-Age=0");
      res.set_content("{}", "application/json");
    });
    svr.Get("/private", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      const std::string cookie = req.get_header_value("Cookie");
      if (!_session.empty() && cookie.find("session=" + _session) != std::string::npos) {
        return res.set_content("{\"private\":true}", "application/json");
      }
      res.status = 401;
      res.set_header("Set-Cookie", "probe=" + _probe + "; Path=/");
      res.set_content("{\"error\":\"log in first\"}", "application/json");
    });
    svr.Get("/busy", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      res.set_header("Set-Cookie", "probe=" + _probe + "; Path=/");
      if (_busy++ == 0) {
        res.status = 503;
        res.set_header("Retry-After", "0");
      }
      res.set_content("{}", "application/json");
    });
    // A Domain attribute this host does not match: libcurl refuses the cookie.
    svr.Post("/foreign", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      res.set_header("Set-Cookie", "foreign=" + _probe + "; Domain=plm.example.invalid; Path=/");
      res.set_content("{}", "application/json");
    });
    // Fifty cookies at a time (the most libcurl takes from one answer), named
    // after the call's number.
    svr.Post(R"(/many/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(_mutex);
      Record(req);
      for (int i = 0; i < 50; ++i)
        res.headers.emplace("Set-Cookie", "c" + std::string(req.matches[1]) + "_" + std::to_string(i) + "=v; Path=/");
      res.set_content("{}", "application/json");
    });
    // Answers with a new probe cookie once released (or after 10 s).
    svr.Get("/held", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        Record(req);
      }
      std::unique_lock<std::mutex> lock(_holdMutex);
      _held = true;
      _holdChanged.notify_all();
      _holdChanged.wait_for(lock, std::chrono::seconds(10), [this] { return _released; });
      res.set_header("Set-Cookie", "probe=" + _probe + "-held; Path=/");
      res.set_content("{}", "application/json");
    });
    svr.set_keep_alive_timeout(1);
  }
  void Record(const httplib::Request& req) {
    _seen.push_back({req.get_header_value("Host"), req.path, req.get_header_value("Cookie")});
  }

  mutable std::mutex _mutex;
  std::string _session;
  const std::string _probe = "p-" + QORRandomHex() + QORRandomHex();
  int _busy = 0;
  std::mutex _holdMutex;
  std::condition_variable _holdChanged;
  bool _held = false, _released = false;
  std::vector<Seen> _seen;
  QORHttplibServer _http;  // last: stopped before what its handlers use
};

// The tests that look at the trace install it and turn tracing on.
class WebCookiesTest : public QORRecordedTest {
 protected:
  WebCookiesTest() : QORRecordedTest(false) {}
  static void SetUpTestSuite() {
    QORBypassProxies("127.0.0.1,localhost");
    server = new SessionServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->Clear();
    QORRecordedTest::SetUp();
  }

  static QORWebSettings Settings(const std::string& baseUrl = server->Url()) {
    QORWebSettings s;
    s.baseUrl = baseUrl;
    s.connectTimeoutMs = 2000;
    s.totalTimeoutMs = 5000;
    return s;
  }
  static void Use(const QORWebSettings& s) { QORCfgWebServices::SetTransport(QORMakeHttpTransport(s)); }
  static HRESULT Call(const std::string& method, const std::string& path) {
    QORUnicodeString answer;
    return QORCfgWebServices::CallWebService(method, path, "", answer);
  }
  // Every place a secret could surface: the log, the trace, the thread's
  // failure record.
  void ExpectNowhere(const std::string& secret) const {
    for (const std::string& line : Log()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const std::string& line : trace.Texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const QORWebFailure f = QORCfgWebServices::LastFailure();
    for (const std::string* text : {&f.reason, &f.where, &f.httpBody, &f.contentType}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
  }

  static SessionServer* server;
};
SessionServer* WebCookiesTest::server = nullptr;

TEST_F(WebCookiesTest, SessionIsSentBackAndNeverShown) {
  trace.Install();
  PLMCfgInTraceClass::SetActivated(true);
  Use(Settings());
  EXPECT_EQ(Call("GET", "/private"), QOR_E_WS_HTTP_STATUS(401));
  ExpectNowhere(server->Probe());
  ASSERT_EQ(Call("POST", "/login"), S_OK);
  const std::string session = server->Session();
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  // A retried answer that set a cookie: the retry's trace line is written.
  EXPECT_EQ(Call("GET", "/busy"), S_OK);
  // Removed by the server, it is sent no more.
  ASSERT_EQ(Call("POST", "/logout"), S_OK);
  EXPECT_EQ(Call("GET", "/private"), QOR_E_WS_HTTP_STATUS(401));

  const std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[1].cookie.find("session="), std::string::npos) << "before the login";
  for (int i : {2, 3, 4, 5, 6}) {
    EXPECT_NE(seen[i].cookie.find("session=" + session), std::string::npos) << seen[i].path << ": " << seen[i].cookie;
  }
  EXPECT_EQ(seen[7].cookie.find("session="), std::string::npos) << seen[7].cookie;
  EXPECT_NE(seen[7].cookie.find("probe=" + server->Probe()), std::string::npos) << seen[7].cookie;

  bool retried = false;
  for (const std::string& line : trace.Texts()) retried = retried || line.find("GET /busy: retry 1 of 2") == 0;
  EXPECT_TRUE(retried);
  EXPECT_EQ(Log().size(), 2u);  // the two 401s
  ExpectNowhere(session);
  ExpectNowhere(server->Probe());
}

// A session opened on one thread serves every thread of the transport, and
// a new login or a logout on any thread reaches the others.
TEST_F(WebCookiesTest, CookiesAreCommonToTheTransportsThreads) {
  Use(Settings());
  ASSERT_EQ(Call("POST", "/login"), S_OK);
  auto onThreads = [](const std::string& method, const std::string& path, int threads, int calls) {
    std::atomic<int> ok{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < calls; ++i) ok += Call(method, path) == S_OK ? 1 : 0;
      });
    }
    for (std::thread& t : running) t.join();
    return ok.load();
  };
  EXPECT_EQ(onThreads("GET", "/private", 4, 5), 20);
  // A new session from another thread replaces the old one here too.
  EXPECT_EQ(onThreads("POST", "/login", 1, 1), 1);
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  EXPECT_EQ(onThreads("GET", "/private", 3, 3), 9);
  // Logins racing on several threads: the last session the store took
  // serves everyone after them.
  EXPECT_EQ(onThreads("POST", "/login", 3, 2), 6);
  EXPECT_EQ(Call("POST", "/login"), S_OK);
  EXPECT_EQ(onThreads("GET", "/private", 3, 2), 6);
  // An answer that arrives after another thread's login sets a cookie of
  // its own: it does not bring back the session its request went out with.
  HRESULT held = E_FAIL;
  std::thread slow([&held] { held = Call("GET", "/held"); });
  const bool arrived = server->WaitForHeld();
  EXPECT_EQ(Call("POST", "/login"), S_OK);
  server->Release();
  slow.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(held, S_OK);
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  EXPECT_EQ(onThreads("GET", "/private", 2, 2), 4);

  EXPECT_EQ(onThreads("POST", "/logout", 1, 1), 1);
  EXPECT_EQ(Call("GET", "/private"), QOR_E_WS_HTTP_STATUS(401));
}

// Cookies go to the host that set them: 127.0.0.1 and localhost are two
// hosts, though one server; a cookie for a domain the host does not match
// is refused; and another transport has cookies of its own.
TEST_F(WebCookiesTest, CookiesStayWithTheirHostAndTransport) {
  const QORWebSettings numeric = Settings();
  std::shared_ptr<QORWebTransport> first = QORMakeHttpTransport(numeric);
  QORCfgWebServices::SetTransport(first);
  ASSERT_EQ(Call("POST", "/login"), S_OK);
  ASSERT_EQ(Call("POST", "/foreign"), S_OK);
  const std::string session = server->Session();
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings("http://localhost:" + std::to_string(server->Port()))));
  EXPECT_EQ(Call("GET", "/private"), QOR_E_WS_HTTP_STATUS(401));
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(numeric));
  EXPECT_EQ(Call("GET", "/private"), QOR_E_WS_HTTP_STATUS(401));
  // The first transport, back on this thread, still has its session.
  QORCfgWebServices::SetTransport(first);
  EXPECT_EQ(Call("GET", "/private"), S_OK);

  const std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].host.rfind("localhost:", 0), 0u) << seen[2].host;
  EXPECT_EQ(seen[2].cookie, "");
  EXPECT_EQ(seen[3].cookie.find("session="), std::string::npos) << seen[3].cookie;
  EXPECT_NE(seen[4].cookie.find("session=" + session), std::string::npos);
  for (const Seen& s : seen) EXPECT_EQ(s.cookie.find("foreign="), std::string::npos) << s.cookie;
}

// The cookie file is the transport's start, and is never written; the jar
// is private, holds the transport's cookies from the start and follows
// every change.
TEST_F(WebCookiesTest, CookieFileIsLoadedAndJarIsWritten) {
  QORScratchDir dir("cookies");
  ASSERT_FALSE(dir.path.empty());
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings()));
  ASSERT_EQ(Call("POST", "/login"), S_OK);
  const std::string session = server->Session();
  const std::string expired = "old-" + QORRandomHex();
  const std::string file = dir / "cookies.txt", jar = dir / "jar.txt";
  const std::string text =
      "# Netscape HTTP Cookie File\n\n"
      "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\t" +
      session +
      "\r\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t1000000000\tstale\t" +
      expired +
      "\n"
      "Set-Cookie: header=" +
      expired +
      "\n"
      // A control character would be sent as it stands inside the header.
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tbroken\tx\x0e" +
      expired +
      "\n"
      "not a cookie line\n";
  ASSERT_TRUE(QORWriteFile(file, text, 0444));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  QORWebSettings s = Settings();
  s.cookieFile = file;
  s.cookieJar = jar;
  Use(s);
  EXPECT_EQ(ModeOf(jar), 0600);
  const std::string first = ReadAll(jar);
  EXPECT_NE(first.find("\tsession\t" + session + "\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(expired), std::string::npos) << first;
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  const std::vector<Seen> seen = server->SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cookie, "session=" + session);

  ASSERT_EQ(Call("POST", "/login"), S_OK);
  const std::string renewed = ReadAll(jar);
  EXPECT_NE(renewed.find("\tsession\t" + server->Session() + "\n"), std::string::npos) << renewed;
  EXPECT_EQ(renewed.find(session), std::string::npos);
  EXPECT_EQ(ModeOf(jar), 0600);
  ASSERT_EQ(Call("POST", "/logout"), S_OK);
  EXPECT_EQ(ReadAll(jar).find("\tsession\t"), std::string::npos) << ReadAll(jar);
  QORCfgWebServices::SetTransport(nullptr);

  EXPECT_EQ(ReadAll(file), text);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ModeOf(file), 0444);
  // No temporary file is left beside the jar.
  EXPECT_TRUE(QORRunQuiet("test \"$(ls -A '" + dir.path + "' | wc -l)\" -eq 2"));

  // A jar that others could read is made private as soon as it is named.
  const std::string open = dir / "open.txt";
  ASSERT_TRUE(QORWriteFile(open, "# Netscape HTTP Cookie File\n", 0644));
  s.cookieFile.clear();
  s.cookieJar = open;
  Use(s);
  EXPECT_EQ(ModeOf(open), 0600);
  EXPECT_EQ(Call("POST", "/login"), S_OK);
  EXPECT_NE(ReadAll(open).find("\tsession\t" + server->Session() + "\n"), std::string::npos);

  // A jar that can no longer be written costs the call nothing; the log says
  // so, without a value.
  const std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  s.cookieJar = gone + "/jar.txt";
  Use(s);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_EQ(Call("POST", "/login"), S_OK);
  EXPECT_EQ(Call("GET", "/private"), S_OK);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0], "QORCfgWebServices: QOR_WS_COOKIE_JAR cannot be written");
  ExpectNowhere(session);
  ExpectNowhere(server->Session());
}

// A server that sets cookie after cookie grows the store to its bound and
// no further; the session stays.
TEST_F(WebCookiesTest, StoreIsBounded) {
  QORScratchDir dir("cookie-bound");
  ASSERT_FALSE(dir.path.empty());
  QORWebSettings s = Settings();
  s.cookieJar = dir / "jar";
  Use(s);
  ASSERT_EQ(Call("POST", "/login"), S_OK);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(Call("POST", "/many/" + std::to_string(i)), S_OK);
  const std::string jar = ReadAll(s.cookieJar);
  size_t lines = 0;
  for (char c : jar) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 1u + 1000u);  // the header line and the cookies
  EXPECT_NE(jar.find("\tsession\t" + server->Session() + "\n"), std::string::npos);
  EXPECT_EQ(jar.find("\tc23_0\t"), std::string::npos);
}

// Both files are settings of the environment too; one that cannot work
// names its setting and fails every call before anything is sent, without
// blocking on a FIFO.
TEST_F(WebCookiesTest, FilesThatCannotWorkAreRefused) {
  QORScratchDir dir("cookie-files");
  ASSERT_FALSE(dir.path.empty());
  const std::string fifo = dir / "fifo", big = dir / "big", file = dir / "cookies.txt", link = dir / "link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(QORWriteFile(big, std::string((1 << 20) + 1, '#')));
  ASSERT_TRUE(QORWriteFile(file, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tx\n"));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const struct {
    const char* variable;
    std::string value;
    const char* problem;
  } cases[] = {
      {"QOR_WS_COOKIE_FILE", dir.path, "QOR_WS_COOKIE_FILE is not a regular file"},
      {"QOR_WS_COOKIE_FILE", fifo, "QOR_WS_COOKIE_FILE is not a regular file"},
      {"QOR_WS_COOKIE_FILE", dir / "missing", "QOR_WS_COOKIE_FILE cannot be read"},
      {"QOR_WS_COOKIE_FILE", big, "QOR_WS_COOKIE_FILE is larger than 1048576 bytes"},
      {"QOR_WS_COOKIE_JAR", dir.path, "QOR_WS_COOKIE_JAR is not a regular file"},
      {"QOR_WS_COOKIE_JAR", fifo, "QOR_WS_COOKIE_JAR is not a regular file"},
      {"QOR_WS_COOKIE_JAR", link, "QOR_WS_COOKIE_JAR is not a regular file"},
      {"QOR_WS_COOKIE_JAR", dir / "missing/jar",
       "QOR_WS_COOKIE_JAR cannot be written (its directory is missing or not writable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    setenv(c.variable, c.value.c_str(), 1);
    const QORWebSettings fromEnvironment = QORWebSettings::FromEnvironment();
    unsetenv(c.variable);
    EXPECT_EQ(fromEnvironment.invalid, c.problem);
    QORWebSettings s = Settings();
    (std::string(c.variable) == "QOR_WS_COOKIE_FILE" ? s.cookieFile : s.cookieJar) = c.value;
    EXPECT_EQ(s.Problem(), c.problem);
    Use(s);
    EXPECT_EQ(Call("POST", "/login"), QOR_E_WS_NOT_CONFIGURED);
    EXPECT_EQ(QORCfgWebServices::LastFailure().kind, QORWebFailure::Kind::NotConfigured);
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back(), std::string("QORCfgWebServices: POST /login: ") + c.problem);
  }
  EXPECT_TRUE(server->SeenRequests().empty());

  // Read from the environment, the two are taken as they are named.
  setenv("QOR_WS_COOKIE_FILE", file.c_str(), 1);
  setenv("QOR_WS_COOKIE_JAR", (dir / "jar").c_str(), 1);
  const QORWebSettings s = QORWebSettings::FromEnvironment();
  unsetenv("QOR_WS_COOKIE_FILE");
  unsetenv("QOR_WS_COOKIE_JAR");
  EXPECT_EQ(s.invalid, "");
  EXPECT_EQ(s.cookieFile, file);
  EXPECT_EQ(s.cookieJar, dir / "jar");
}

}  // namespace
