// The transport through an outbound proxy: tinyproxy and nginx started on
// loopback (plain and TLS-fronted proxies, http and https servers), and a raw
// loopback "proxy" that shows what a proxy is given. The settings' checks,
// the environment's proxies, the failures told as the proxy's, and cfgnav's
// --proxy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgWebServices.h"
#include "QORChildProcess.h"
#include "QORHttplibServer.h"
#include "QORLoopback.h"
#include "QORPeers.h"
#include "QORTestSupport.h"

namespace {

using Kind = QORWebFailure::Kind;
using Detail = QORWebFailure::Detail;

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit digits. A short
// last group leaves its absent bytes zero and writes '=' for the digits that hold none of the
// input: "qo" gives 0x716F00, digits 28, 22 and 60, so "cW8="; "q" alone gives "cQ==". Empty input
// gives empty output.
std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and spilling
    // ones into the other digits.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a proxy's log that does not exist yet
// counts as no requests rather than as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match's start, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Compares without regard to case. The key begins with the CRLF that ends the line before, so
// "Authorization" is not found inside "Proxy-Authorization:", and a header is only found when some
// line, such as the request line, stands above it.
bool HasHeader(const std::string& head, const std::string& name) {
  std::string lower = head, key = "\r\n" + name + ":";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(key) != std::string::npos;
}

// Sets or unsets the environment's proxy variables for a test, and puts
// them back afterwards.
class ProxyEnvironment {
 public:
  // Every variable a test passes to Use has to be listed here: a name missing from this list would
  // neither be cleared between cases nor restored at the end, and would leak into later tests.
  static constexpr const char* kNames[] = {"http_proxy",
                                           "HTTP_PROXY",
                                           "https_proxy",
                                           "HTTPS_PROXY",
                                           "all_proxy",
                                           "ALL_PROXY",
                                           "no_proxy",
                                           "NO_PROXY",
                                           "QOR_WS_PROXY",
                                           "QOR_WS_PROXY_USER_FILE",
                                           "QOR_WS_PROXY_CA_BUNDLE"};
  // Copies each value into a string before unsetting it, since the pointer from getenv need not
  // outlive the change. A variable that was set but empty is saved as well, so it comes back as
  // empty and not as unset.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) _saved[name] = v;
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      auto it = _saved.find(name);
      if (it == _saved.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // Exactly these set, every other proxy variable unset.
  void Use(const std::map<std::string, std::string>& vars) {
    // Clearing first means a case inherits nothing from the case before it in the same loop.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> _saved;
};

// tinyproxy on a free port, in the foreground, logging its requests to a
// file of its scratch directory. `extra` are more configuration lines.
class Tinyproxy {
 public:
  // Any early return leaves _process null, which Running() reports as false; callers must
  // therefore check Running() before using the proxy. The port is picked before the process exists
  // because it has to be written into the configuration.
  explicit Tinyproxy(const std::string& extra = "") : _dir("tinyproxy") {
    const std::string program = QORFindProgram("tinyproxy");
    _port = QORFreeLoopbackPort();
    if (program.empty() || _dir.path.empty() || _port == 0) return;
    // LogLevel Connect makes tinyproxy write the request lines that Requests() counts and the
    // tests search for. The lines of `extra` come last and must each end with a newline.
    const std::string conf = "Listen 127.0.0.1\nPort " + std::to_string(_port) +
                             "\nAllow 127.0.0.1\nTimeout 20\nMaxClients 32\nLogLevel Connect\nLogFile \"" +
                             (_dir / "log") + "\"\n" + extra;
    if (!QORWriteFile(_dir / "conf", conf)) return;
    _process = std::make_unique<QORPeerProcess>(std::vector<std::string>{program, "-d", "-c", _dir / "conf"}, _port);
  }
  bool Running() const { return _process && _process->Running(); }
  int Port() const { return _port; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  std::string Where() const { return "127.0.0.1:" + std::to_string(_port); }
  // The requests it was sent (its readiness probe sent none).
  size_t Requests() const { return Count(ReadAll(_dir / "log"), "Request (file descriptor"); }
  std::string Log() const { return ReadAll(_dir / "log"); }

 private:
  // Declared before _process, so it is destroyed after it: the directory with the log and the
  // configuration outlasts the process object.
  QORScratchDir _dir;
  int _port = 0;
  std::unique_ptr<QORPeerProcess> _process;
};

// nginx on a free port with the configuration's `body` (its main context,
// after the modules of `modules`), in the foreground, from its scratch
// directory, as the test's user.
class Nginx {
 public:
  // `body` must itself listen on `port`, the same number the peer process is given. `name`
  // prefixes the configuration, pid and error files, so servers with different names can share one
  // directory.
  Nginx(const std::string& dir, const std::string& name, const std::string& body, int port,
        const std::string& modules = "")
      : _port(port) {
    const std::string program = QORFindProgram("nginx");
    if (program.empty() || port == 0) return;
    // The modules go first because nginx refuses load_module after the events block. With the
    // daemon and the master process both off, nginx stays the very process that was started, so
    // _process holds the server itself and not a parent that has exited.
    const std::string conf = modules + "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/" +
                             name + ".pid;\nerror_log " + dir + "/" + name +
                             ".err;\nevents { worker_connections 64; }\n" + body;
    if (!QORWriteFile(dir + "/" + name + ".conf", conf)) return;
    // -e names the error log on the command line too, so that nginx does not turn to its built-in
    // log path, which the test's user may not write, before it has read the configuration.
    _process = std::make_unique<QORPeerProcess>(
        std::vector<std::string>{program, "-p", dir, "-c", dir + "/" + name + ".conf", "-e", dir + "/" + name + ".err"},
        port);
  }
  bool Running() const { return _process && _process->Running(); }
  int Port() const { return _port; }

 private:
  int _port;
  std::unique_ptr<QORPeerProcess> _process;
};

// nginx does not start when a load_module path is missing, so the test that needs this module
// looks for the file first and skips without it.
const char kStreamModule[] = "/usr/lib/nginx/modules/ngx_stream_module.so";

// An nginx HTTPS server for 127.0.0.1 (certificates of QORMakeTestCertificates
// in `dir`) whose every answer tells the Authorization and
// Proxy-Authorization it was sent.
std::unique_ptr<Nginx> HttpsServer(const std::string& dir) {
  // Chosen here and not in Nginx, since the number is needed both inside the configuration text
  // and for the process. Should it be 0, Nginx starts nothing.
  const int port = QORFreeLoopbackPort();
  // All five temporary directories are moved under `dir`, because nginx creates them at startup
  // and its built-in locations are usually not writable for an ordinary user.
  const std::string temp = "client_body_temp_path " + dir + "/body; proxy_temp_path " + dir +
                           "/proxy; fastcgi_temp_path " + dir + "/fastcgi; uwsgi_temp_path " + dir +
                           "/uwsgi; scgi_temp_path " + dir + "/scgi;\n";
  // nginx expands $http_ variables to nothing when the header was not sent, so a request without
  // Proxy-Authorization is answered with "proxy":"".
  return std::make_unique<Nginx>(
      dir, "web",
      "http {\n  access_log off;\n  " + temp + "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
          " ssl;\n    ssl_certificate " + dir + "/server.pem;\n    ssl_certificate_key " + dir +
          "/server.key;\n    location / {\n      default_type application/json;\n      return 200 "
          "'{\"authorization\":\"$http_authorization\",\"proxy\":\"$http_proxy_authorization\"}';\n    }\n  }\n}\n",
      port);
}

// An HTTPS proxy: nginx ending TLS (server.pem of `dir`) in front of the
// proxy at `proxyPort`.
std::unique_ptr<Nginx> TlsFront(const std::string& dir, int proxyPort) {
  const int port = QORFreeLoopbackPort();
  return std::make_unique<Nginx>(dir, "front",
                                 "stream {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                     " ssl;\n    ssl_certificate " + dir + "/server.pem;\n    ssl_certificate_key " +
                                     dir + "/server.key;\n    proxy_pass 127.0.0.1:" + std::to_string(proxyPort) +
                                     ";\n  }\n}\n",
                                 port, std::string("load_module ") + kStreamModule + ";\n");
}

// A loopback HTTP server recording the credentials of each request.
class RecordingServer {
 public:
  // The optionals keep a header that was not sent apart from one sent with an empty value.
  struct Seen {
    std::string target;
    std::optional<std::string> authorization, proxyAuthorization;
  };
  RecordingServer()
      : _http([this](httplib::Server& svr) {
          auto record = [this](const httplib::Request& req, httplib::Response& res) {
            Seen s;
            s.target = req.target;
            if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
            if (req.has_header("Proxy-Authorization"))
              s.proxyAuthorization = req.get_header_value("Proxy-Authorization");
            {
              // The handlers run on the server's threads while the test reads from its own, so
              // both sides take the mutex.
              std::lock_guard<std::mutex> lock(_mutex);
              _seen.push_back(s);
            }
            // One fixed answer serves all the tests: most look only at the call's success, and
            // cfgnav's is-unique turns it into "unique":true.
            res.set_content("{\"isUniqueInDB\":\"true\"}", "application/json");
          };
          svr.Get(".*", record);
          svr.Post(".*", record);
          // A connection left open by a client holds a server thread until this timeout; one
          // second keeps stopping the server short.
          svr.set_keep_alive_timeout(1);
        }) {}
  std::string Url() const { return _http.Url(); }
  int Port() const { return _http.Port(); }
  // Returns a copy made under the lock, so a caller can go through it while requests still arrive.
  std::vector<Seen> Seen_() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Seen> _seen;
  QORHttplibServer _http;  // last: stopped before what its handlers use
};

// The tests share one pattern: set the variables through `env`, build settings, make the call with
// CallWith, then compare what the caller was told with what the proxy and the server saw. The
// `env` member clears the proxy variables before a test's body runs, so the machine's own proxy
// cannot change a result.
class ProxyTest : public QORRecordedTest {
 protected:
  // No retries by default, so that one call means one attempt and the request counts can be
  // compared exactly. The timeouts bound a call that hangs to 8 seconds.
  static QORWebSettings Settings(const std::string& baseUrl) {
    QORWebSettings s;
    s.baseUrl = baseUrl;
    s.connectTimeoutMs = 2000;
    s.totalTimeoutMs = 8000;
    s.stallTimeoutS = 5;
    s.retries = 0;
    return s;
  }

  // One call with the settings, on a thread of its own: no connection (nor
  // tunnel) kept from an earlier call is reused. The thread's failure record
  // goes to `failure`.
  static HRESULT CallWith(const QORWebSettings& s, std::string* answer = nullptr, QORWebFailure* failure = nullptr,
                          const std::string& path = "/echo") {
    // A new transport for every call, so changed settings or environment variables take effect on
    // the next call.
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(s));
    // Stays E_FAIL if the call never assigns it, so that case cannot pass for success.
    HRESULT hr = E_FAIL;
    std::thread([&] {
      QORUnicodeString text;
      hr = QORCfgWebServices::CallWebService("GET", path, "", text);
      if (answer) *answer = text.Std();
      // Read inside the thread, because the record belongs to the thread that made the call. The
      // join that follows also lets the lambda refer to the caller's variables.
      if (failure) *failure = QORCfgWebServices::LastFailure();
    }).join();
    return hr;
  }

  // The platform log and every trace line, for the checks that no secret
  // reaches them.
  std::string Written() const {
    std::string all;
    for (const std::string& line : Log()) all += line + "\n";
    for (const std::string& t : trace.Texts()) all += t + "\n";
    return all;
  }

  ProxyEnvironment env;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in; in a helper
// function they would end only the helper. A missing program skips the test, while an installed
// one that does not start fails it.
#define REQUIRE_TINYPROXY(proxy)                                                         \
  if (QORFindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed"; \
  ASSERT_TRUE((proxy).Running()) << "tinyproxy did not start"

TEST_F(ProxyTest, SettingsThatCannotWorkNameTheSettingNeverTheValue) {
  const std::string secret = "pw-" + QORRandomHex();
  struct Case {
    std::string proxy;
    std::string problem;
  };
  const std::string form = " (expected http://host:port or https://host:port)";
  // An empty problem means the value is accepted. The rows fix the finer limits: a lone trailing
  // slash passes but "/path" does not, the scheme's case does not matter, and the port must be
  // written out even where the scheme has a default. The last value has 17 + 3000 = 3017
  // characters and must be reported for its length, not for its impossible port.
  const Case cases[] = {
      {"http://127.0.0.1:3128", ""},
      {"https://proxy.example.test:8443/", ""},
      {"HTTP://[::1]:3128", ""},
      {"socks5://127.0.0.1:1080", "QOR_WS_PROXY is not an http or https URL" + form},
      {"127.0.0.1:3128", "QOR_WS_PROXY is not an http or https URL" + form},
      {"http://", "QOR_WS_PROXY is not an http or https URL" + form},
      {"http://proxy:3128 ", "QOR_WS_PROXY holds a blank or a control character"},
      {"http://pro\txy:3128", "QOR_WS_PROXY holds a blank or a control character"},
      {"http://[::1:3128", "QOR_WS_PROXY is not a valid URL"},
      {"http://qor:" + secret + "@127.0.0.1:3128",
       "QOR_WS_PROXY holds user information (proxy credentials belong in QOR_WS_PROXY_USER_FILE)"},
      {"http://" + secret + "@127.0.0.1:3128",
       "QOR_WS_PROXY holds user information (proxy credentials belong in QOR_WS_PROXY_USER_FILE)"},
      {"http://127.0.0.1", "QOR_WS_PROXY names no port" + form},
      {"http://127.0.0.1:3128/path", "QOR_WS_PROXY holds a path, a query or a fragment" + form},
      {"http://127.0.0.1:3128/?a=1", "QOR_WS_PROXY holds a path, a query or a fragment" + form},
      {"http://127.0.0.1:" + std::string(3000, '1'), "QOR_WS_PROXY is longer than 2048 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy.substr(0, 80));
    env.Use({{"QOR_WS_PROXY", c.proxy}});
    QORWebSettings s = QORWebSettings::FromEnvironment();
    // With a usable base URL in place, the proxy's setting is what remains for Problem() to
    // report.
    s.baseUrl = "http://127.0.0.1:1";
    // The value is kept as given even when it is refused; it is only the problem's text that must
    // not quote it.
    EXPECT_EQ(s.proxy, c.proxy);
    EXPECT_EQ(s.Problem(), c.problem);
  }

  // The credentials' and the CA bundle's files, read as the others are.
  QORScratchDir dir("proxy_settings");
  ASSERT_FALSE(dir.path.empty());
  // Only the first line counts, and its trailing blank and carriage return are dropped: the value
  // read back further down is exactly "qor:" and the secret.
  ASSERT_TRUE(QORWriteFile(dir / "good", "qor:" + secret + " \r\nsecond line\n"));
  ASSERT_TRUE(QORWriteFile(dir / "nocolon", secret + "\n"));
  ASSERT_TRUE(QORWriteFile(dir / "nouser", ":" + secret + "\n"));
  ASSERT_TRUE(QORWriteFile(dir / "empty", "\n" + secret));
  ASSERT_TRUE(QORWriteFile(dir / "control", "qor:" + secret + "\x01\n"));
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a loader
  // that opened it without looking at its type first would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string ca = "QOR_WS_PROXY_CA_BUNDLE";
  // The two kinds of file differ when missing: absent credentials are a problem of the settings,
  // while an absent CA bundle is not reported at this point. A directory or a FIFO is refused for
  // both.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> files = {
      {{{"QOR_WS_PROXY_USER_FILE", dir / "good"}}, ""},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "missing"}}, "QOR_WS_PROXY_USER_FILE cannot be read"},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "fifo"}}, "QOR_WS_PROXY_USER_FILE is not a regular file"},
      {{{"QOR_WS_PROXY_USER_FILE", dir.path}}, "QOR_WS_PROXY_USER_FILE is not a regular file"},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "empty"}}, "QOR_WS_PROXY_USER_FILE cannot be read or its first line is empty"},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "control"}},
       "QOR_WS_PROXY_USER_FILE holds a control character in its first line"},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "nocolon"}}, "QOR_WS_PROXY_USER_FILE's first line is not user:password"},
      {{{"QOR_WS_PROXY_USER_FILE", dir / "nouser"}}, "QOR_WS_PROXY_USER_FILE's first line is not user:password"},
      {{{ca, dir / "missing.pem"}}, ""},
      {{{ca, dir.path}}, ca + " is not a regular file"},
      {{{ca, dir / "fifo"}}, ca + " is not a regular file"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.second);
    env.Use(f.first);
    QORWebSettings s = QORWebSettings::FromEnvironment();
    s.baseUrl = "http://127.0.0.1:1";
    EXPECT_EQ(s.Problem(), f.second);
  }
  env.Use({{"QOR_WS_PROXY_USER_FILE", dir / "good"}});
  EXPECT_EQ(QORWebSettings::FromEnvironment().proxyCredentials, "qor:" + secret);

  // Nothing is sent: the proxy sees no connection, the call fails at once.
  QORLoopbackListener proxy([](int) {});
  QORWebSettings s = Settings("http://127.0.0.1:1");
  // Set on the settings directly, not through the environment, to show that the transport checks
  // them itself before it connects.
  s.proxy = "http://qor:" + secret + "@127.0.0.1:" + std::to_string(proxy.Port());
  QORWebFailure failure;
  EXPECT_EQ(CallWith(s, nullptr, &failure), QOR_E_WS_NOT_CONFIGURED);
  EXPECT_EQ(failure.kind, Kind::NotConfigured);
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(Written().find(secret), std::string::npos) << Written();
}

// A raw "proxy" that takes the CONNECT request, answers 200 and then serves
// the request that comes through the tunnel itself: what each side is sent.
TEST_F(ProxyTest, CredentialsGoInsideTheTunnelAndTheProxysOnlyToTheProxy) {
  const std::string token = "Bearer fake-" + QORRandomHex();
  const std::string password = "pw-" + QORRandomHex();
  std::mutex mutex;
  std::vector<QORRawRequest> connects, tunnelled;
  // The order matters: the client sends its own request only after the 200 to its CONNECT. As the
  // base URL is http, what comes through the tunnel is plain text that this handler can read and
  // answer in the server's place.
  QORLoopbackListener proxy([&](int fd) {
    QORRawRequest connect = QORReadRawRequest(fd);
    QORSendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    QORRawRequest inner = QORReadRawRequest(fd);
    QORSendAll(fd, QORJsonResponse(200, "{\"ok\":true}", "OK"));
    std::lock_guard<std::mutex> lock(mutex);
    connects.push_back(connect);
    tunnelled.push_back(inner);
  });
  for (const bool fromEnvironment : {false, true}) {
    SCOPED_TRACE(fromEnvironment ? "http_proxy" : "QOR_WS_PROXY");
    // No server is started on port 9. The answer can only come from the handler above, which also
    // shows that the client does not go round the proxy.
    QORWebSettings s = Settings("http://127.0.0.1:9/app");
    s.authorization = token;
    s.proxyCredentials = "qor:" + password;
    // On the first pass the environment holds no proxy, on the second the settings hold none. The
    // credentials come from the settings both times and must reach the proxy either way.
    if (fromEnvironment) {
      env.Use({{"http_proxy", proxy.Url()}});
    } else {
      s.proxy = proxy.Url();
    }
    std::string answer;
    ASSERT_EQ(CallWith(s, &answer, nullptr, "/items?q=1"), S_OK) << Written();
    EXPECT_EQ(answer, "{\"ok\":true}");
  }
  // The handler records after it has sent its answer, so the client may be done before the vectors
  // are filled. Stopping the listener comes first because they are read below without the mutex.
  proxy.Stop();
  ASSERT_EQ(connects.size(), 2u);
  for (size_t i = 0; i < connects.size(); ++i) {
    // The added CRLF lets the searches below, which look for a whole line with its ending, match
    // the last header as well.
    const std::string head = connects[i].head + "\r\n";
    EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_FALSE(HasHeader(head, "Authorization")) << head;
    // substr(7) drops "Bearer " and leaves the random part, so the token would be found under any
    // header name or scheme.
    EXPECT_EQ(head.find(token.substr(7)), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nProxy-Authorization: Basic " + Base64("qor:" + password) + "\r\n"), std::string::npos)
        << head;
    const std::string inner = tunnelled[i].head + "\r\n";
    // Inside the tunnel the request line holds only the path, the base URL's /app joined with
    // /items?q=1, and not the absolute URL that a proxy gets without a tunnel.
    EXPECT_EQ(inner.rfind("GET /app/items?q=1 HTTP/1.1\r\n", 0), 0u) << inner;
    EXPECT_NE(inner.find("\r\nAuthorization: " + token + "\r\n"), std::string::npos) << inner;
    EXPECT_FALSE(HasHeader(inner, "Proxy-Authorization")) << inner;
  }
  const std::string written = Written();
  EXPECT_EQ(written.find(password), std::string::npos) << written;
  EXPECT_EQ(written.find(token.substr(7)), std::string::npos) << written;
}

TEST_F(ProxyTest, RequestsReachTheServerThroughTinyproxy) {
  Tinyproxy proxy;
  REQUIRE_TINYPROXY(proxy);
  QORScratchDir dir("proxy_https");
  ASSERT_TRUE(QORMakeTestCertificates(dir.path)) << "openssl could not make the certificates";
  std::unique_ptr<Nginx> https = HttpsServer(dir.path);
  if (QORFindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(https->Running()) << ReadAll(dir / "web.err");
  RecordingServer http;

  const std::string token = "Bearer fake-" + QORRandomHex();
  // http:// as well as https://: through a tunnel, Authorization inside it.
  QORWebSettings plain = Settings(http.Url());
  QORWebSettings tls = Settings("https://127.0.0.1:" + std::to_string(https->Port()));
  tls.caBundle = dir / "ca.pem";
  for (QORWebSettings* s : {&plain, &tls}) {
    SCOPED_TRACE(s->baseUrl);
    s->authorization = token;
    s->proxy = proxy.Url();
    // The log grows over both passes, so each is measured from its own start. One call adds one
    // request, the CONNECT; what passes inside the tunnel is not logged.
    const size_t before = proxy.Requests();
    std::string answer;
    ASSERT_EQ(CallWith(*s, &answer), S_OK) << Written() << proxy.Log();
    EXPECT_EQ(proxy.Requests(), before + 1);
    const std::string port = s == &plain ? std::to_string(http.Port()) : std::to_string(https->Port());
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + port + " HTTP/1.1"), std::string::npos) << proxy.Log();
    // Only nginx echoes the headers in its answer. For the plain server they are checked after the
    // loop, from its records.
    if (s == &tls) {
      EXPECT_EQ(answer, "{\"authorization\":\"" + token + "\",\"proxy\":\"\"}");
    }
  }
  ASSERT_EQ(http.Seen_().size(), 1u);
  EXPECT_EQ(http.Seen_()[0].authorization, token);
  EXPECT_FALSE(http.Seen_()[0].proxyAuthorization.has_value());
}

TEST_F(ProxyTest, EnvironmentsProxiesAreHonouredAndNoProxyBypassesThem) {
  Tinyproxy proxy;
  REQUIRE_TINYPROXY(proxy);
  RecordingServer http;
  const QORWebSettings s = Settings(http.Url());
  struct Case {
    std::map<std::string, std::string> vars;
    bool proxied;
  };
  const std::string url = proxy.Url();
  const Case cases[] = {
      {{{"http_proxy", url}}, true},
      {{{"http_proxy", url}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"http_proxy", url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", url}, {"no_proxy", "*"}}, false},
      {{{"http_proxy", url}, {"no_proxy", "example.test 127.0.0.0/8"}}, false},
      {{{"http_proxy", url}, {"no_proxy", "10.0.0.0/8,example.test"}}, true},
      {{{"all_proxy", url}}, true},
      {{{"ALL_PROXY", url}}, true},
      // Upper-case HTTP_PROXY is not read; https_proxy is for https.
      {{{"HTTP_PROXY", url}, {"https_proxy", url}}, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& v : c.vars) label += v.first + "=" + v.second + " ";
    SCOPED_TRACE(label);
    env.Use(c.vars);
    const size_t before = proxy.Requests();
    ASSERT_EQ(CallWith(s), S_OK) << Written();
    // The call succeeds with or without the proxy, so the proxy's own count is what tells which
    // way it went.
    EXPECT_EQ(proxy.Requests(), before + (c.proxied ? 1 : 0)) << proxy.Log();
  }
  // The proxy of the settings serves every request, whatever no_proxy says.
  env.Use({{"no_proxy", "*"}});
  QORWebSettings own = s;
  own.proxy = url;
  const size_t before = proxy.Requests();
  ASSERT_EQ(CallWith(own), S_OK) << Written();
  EXPECT_EQ(proxy.Requests(), before + 1);
  // The nine cases and the call just above make ten requests: each reached the server once,
  // whether proxied or direct.
  EXPECT_EQ(http.Seen_().size(), std::size(cases) + 1);
}

TEST_F(ProxyTest, RefusedTunnelGivesTheProxysStatus) {
  // tinyproxy tunnels to no port but 443 and asks for credentials.
  const std::string password = "pw-" + QORRandomHex();
  Tinyproxy portBound("ConnectPort 443\n");
  Tinyproxy withLogin("BasicAuth qor " + password + "\n");
  REQUIRE_TINYPROXY(portBound);
  ASSERT_TRUE(withLogin.Running());
  RecordingServer http;
  QORWebSettings s = Settings(http.Url());
  s.retries = 2;  // a refused tunnel is not tried again
  struct Case {
    // A pointer, since a Tinyproxy owns its process through a unique_ptr and cannot be copied.
    const Tinyproxy* proxy;
    std::string credentials;
    long status;  // 0: the request goes through
  };
  const Case cases[] = {
      {&portBound, "", 403},
      {&withLogin, "", 407},
      // tinyproxy answers wrong credentials with 401.
      {&withLogin, "qor:wrong-" + QORRandomHex(), 401},
      {&withLogin, "qor:" + password, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.proxy->Port()) + " " + std::to_string(c.status));
    s.proxy = c.proxy->Url();
    s.proxyCredentials = c.credentials;
    QORWebFailure f;
    const size_t before = c.proxy->Requests();
    if (c.status == 0) {
      EXPECT_EQ(CallWith(s, nullptr, &f), S_OK) << Written();
      continue;
    }
    EXPECT_EQ(CallWith(s, nullptr, &f), QOR_E_WS_TRANSPORT);
    // A refusal counts as a failure to connect although an HTTP status came back: the status is
    // the proxy's, and the server was never reached.
    EXPECT_EQ(f.kind, Kind::Connect);
    EXPECT_EQ(f.detail, Detail::TunnelRefused);
    EXPECT_EQ(f.reason, "proxy refused the tunnel (" + std::to_string(c.status) + ")");
    EXPECT_EQ(f.httpStatus, c.status);
    EXPECT_EQ(f.where, c.proxy->Where());
    EXPECT_TRUE(f.atProxy);
    // With two retries allowed, a single attempt shows that the refusal ended the call; the
    // proxy's count below confirms it from the other side.
    EXPECT_EQ(f.attempts, 1);
    EXPECT_EQ(c.proxy->Requests(), before + 1);
  }
  // Only the case with the right password got through to the server.
  EXPECT_EQ(http.Seen_().size(), 1u);
  const std::string written = Written();
  EXPECT_NE(written.find("GET /echo: proxy refused the tunnel (403)"), std::string::npos) << written;
  EXPECT_EQ(written.find(password), std::string::npos) << written;
  EXPECT_EQ(written.find("wrong-"), std::string::npos) << written;
}

TEST_F(ProxyTest, ProxyThatCannotBeReachedIsNamed) {
  RecordingServer http;
  const int closed = QORClosedLoopbackPort();
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closed);
  // Takes the connection and never answers the CONNECT request.
  QORLoopbackListener silent([](int fd) {
    QORReadRawRequest(fd, 3000);
    char c;
    while (read(fd, &c, 1) > 0) {
    }
  });
  struct Case {
    std::string proxy;                        // QOR_WS_PROXY
    std::map<std::string, std::string> vars;  // or the environment's
    std::string base;                         // the base URL; "" for the live http server
    Kind kind;
    Detail detail;
    std::string where, reason;
  };
  const std::string secret = "pw-" + QORRandomHex();
  const std::string closedWhere = "127.0.0.1:" + std::to_string(closed);
  // Nothing listens at this address either. The failure must still be the proxy's, because the
  // proxy is tried first and the server's address is never reached.
  const std::string https = "https://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  const std::string refused = "the connection to the proxy was refused or could not be made";
  // The case with HTTPS_PROXY and http_proxy tells the two apart by the failure: the right
  // variable leads to the closed port and a refusal, the wrong one to the silent proxy and a
  // timeout. The host in .invalid is under a name reserved never to resolve.
  const Case cases[] = {
      {closedUrl, {}, "", Kind::Connect, Detail::Refused, closedWhere, refused},
      {closedUrl, {}, https, Kind::Connect, Detail::Refused, closedWhere, refused},
      {"", {{"http_proxy", closedUrl}}, "", Kind::Connect, Detail::Refused, closedWhere, refused},
      // The environment's proxy may carry credentials: never quoted.
      {"",
       {{"http_proxy", "http://qor:" + secret + "@" + closedWhere}},
       "",
       Kind::Connect,
       Detail::Refused,
       closedWhere,
       refused},
      {"",
       {{"HTTPS_PROXY", closedUrl}, {"http_proxy", silent.Url()}},
       https,
       Kind::Connect,
       Detail::Refused,
       closedWhere,
       refused},
      // Without a scheme, as libcurl takes it: http.
      {"", {{"ALL_PROXY", closedWhere}}, "", Kind::Connect, Detail::Refused, closedWhere, refused},
      {"http://proxy.invalid:3128",
       {},
       "",
       Kind::Connect,
       Detail::NameNotResolved,
       "proxy.invalid:3128",
       "the proxy's host name could not be resolved"},
      {silent.Url(),
       {},
       "",
       Kind::Timeout,
       Detail::ConnectTimeout,
       "127.0.0.1:" + std::to_string(silent.Port()),
       "connecting through the proxy took too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + (c.vars.empty() ? "" : c.vars.begin()->first) + " " + c.base);
    env.Use(c.vars);
    QORWebSettings s = Settings(c.base.empty() ? http.Url() : c.base);
    // Short, because the silent proxy's case waits for all of it.
    s.connectTimeoutMs = 500;
    s.proxy = c.proxy;
    QORWebFailure f;
    EXPECT_NE(CallWith(s, nullptr, &f), S_OK);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.detail, c.detail);
    EXPECT_EQ(f.where, c.where);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_TRUE(f.atProxy);
  }
  EXPECT_EQ(Written().find(secret), std::string::npos) << Written();
  EXPECT_NE(Written().find("GET /echo: proxy " + closedWhere + ": transport failure: "), std::string::npos)
      << Written();
  // The server itself, unreachable without a proxy, is the server's.
  env.Use({});
  QORWebFailure f;
  // The same closed port as before, now as the server: the address in `where` is equal, and
  // atProxy alone tells whose failure it is.
  EXPECT_EQ(CallWith(Settings(closedUrl), nullptr, &f), QOR_E_WS_TRANSPORT);
  EXPECT_FALSE(f.atProxy);
  EXPECT_EQ(f.where, "127.0.0.1:" + std::to_string(closed));
  EXPECT_TRUE(http.Seen_().empty());
}

TEST_F(ProxyTest, HttpsProxyIsVerifiedWithItsOwnCa) {
  Tinyproxy proxy;
  REQUIRE_TINYPROXY(proxy);
  if (QORFindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  struct stat st {};
  // Checked before the front is built, so that a missing module skips the test instead of showing
  // up as an nginx that did not start.
  if (stat(kStreamModule, &st) != 0) GTEST_SKIP() << "nginx's stream module is not installed";
  QORScratchDir dir("proxy_tls");
  ASSERT_TRUE(QORMakeTestCertificates(dir.path)) << "openssl could not make the certificates";
  std::unique_ptr<Nginx> front = TlsFront(dir.path, proxy.Port());
  ASSERT_TRUE(front->Running()) << ReadAll(dir / "front.err");
  RecordingServer http;
  const std::string where = "127.0.0.1:" + std::to_string(front->Port());

  QORWebSettings s = Settings(http.Url());
  s.proxy = "https://" + where;
  s.proxyCaBundle = dir / "ca.pem";
  ASSERT_EQ(CallWith(s), S_OK) << Written();
  EXPECT_EQ(proxy.Requests(), 1u);
  EXPECT_EQ(http.Seen_().size(), 1u);

  // Another CA, or the system's, does not know the proxy; the server's own
  // CA bundle is not the proxy's.
  for (const std::string& bundle : {dir / "other-ca.pem", std::string()}) {
    SCOPED_TRACE(bundle);
    s.proxyCaBundle = bundle;
    // This is the bundle that would verify the proxy. If the transport used the server's bundle
    // for the proxy by mistake, the call would succeed and the test would fail.
    s.caBundle = dir / "ca.pem";
    QORWebFailure f;
    EXPECT_EQ(CallWith(s, nullptr, &f), QOR_E_WS_TRANSPORT);
    EXPECT_EQ(f.detail, Detail::Tls);
    EXPECT_TRUE(f.atProxy);
    EXPECT_EQ(f.where, where);
    EXPECT_EQ(f.reason.rfind("TLS: the proxy's certificate has an unknown issuer", 0), 0u) << f.reason;
  }
  // Still the one request of the successful call: the TLS failure comes before any CONNECT is
  // sent.
  EXPECT_EQ(proxy.Requests(), 1u);
}

#ifdef CFGNAV_BINARY
// cfgnav with `args`, the test's environment without the QOR_ variables
// plus `env`.
QORChildResult RunCfgnav(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return QORRunChild(CFGNAV_BINARY, args, QORChildEnvironment(env), std::chrono::seconds(30));
}

TEST_F(ProxyTest, CfgnavGoesThroughTheProxyAndSaysWhatItRefused) {
  Tinyproxy proxy;
  Tinyproxy refusing("ConnectPort 443\n");
  REQUIRE_TINYPROXY(proxy);
  ASSERT_TRUE(refusing.Running());
  RecordingServer http;
  QORScratchDir dir("proxy_cfgnav");
  ASSERT_FALSE(dir.path.empty());
  const std::string secret = "pw-" + QORRandomHex();
  const int closed = QORClosedLoopbackPort();
  const std::string closedWhere = "127.0.0.1:" + std::to_string(closed);
  const std::vector<std::string> call = {"--server", http.Url(), "--retries", "0", "is-unique", "A-1"};
  // Puts the given options in front of the shared call, ahead of the is-unique command and its
  // argument.
  auto with = [&call](std::vector<std::string> first) {
    first.insert(first.end(), call.begin(), call.end());
    return first;
  };

  // no_proxy=* would bypass a proxy from the environment; the request still shows up at tinyproxy,
  // so --proxy takes precedence.
  QORChildResult r = RunCfgnav(with({"--proxy", proxy.Url()}), {"no_proxy=*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"unique\":true"), std::string::npos) << r.out;
  EXPECT_EQ(proxy.Requests(), 1u);
  // From the environment when no flag is given.
  r = RunCfgnav(call, {"QOR_WS_PROXY=" + proxy.Url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.Requests(), 2u);

  const std::string rc = std::to_string(QOR_E_WS_TRANSPORT);
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string err;  // the start of the error line
  };
  // Status 1 is a call that failed on its way, status 2 a setting refused before any call. The
  // message names where the value came from: --proxy for the flag, the variable's name for the
  // environment.
  const Case cases[] = {
      {with({"--proxy", refusing.Url()}),
       {},
       1,
       "cfgnav: is-unique: the proxy " + refusing.Where() + " refused the tunnel to the server (403)"},
      {with({"--proxy", "http://" + closedWhere}),
       {},
       1,
       "cfgnav: is-unique: cannot connect to the proxy " + closedWhere},
      {call, {"http_proxy=http://" + closedWhere}, 1, "cfgnav: is-unique: cannot connect to the proxy " + closedWhere},
      {with({"--proxy", "http://qor:" + secret + "@" + closedWhere}),
       {},
       2,
       "cfgnav: --proxy holds user information (proxy credentials belong in QOR_WS_PROXY_USER_FILE)\n"},
      {with({"--proxy", "http://127.0.0.1"}), {}, 2, "cfgnav: --proxy names no port"},
      {call, {"QOR_WS_PROXY=ftp://" + closedWhere}, 2, "cfgnav: QOR_WS_PROXY is not an http or https URL"},
      {with({"--proxy", proxy.Url()}),
       {"QOR_WS_PROXY_USER_FILE=" + (dir / "missing")},
       2,
       "cfgnav: QOR_WS_PROXY_USER_FILE cannot be read\n"},
      // The embedded server is reached directly, whatever proxy is set.
      {{"--demo", "--proxy", "http://" + closedWhere, "is-unique", "ENT-ROADBIKE"},
       {"http_proxy=http://" + closedWhere},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    r = RunCfgnav(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Compares only the start of the output. An empty expected text matches anything, so the
    // --demo case rests on its status.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  // Just the two successful calls at the top; none of the cases reached this server, and --demo
  // used its own.
  EXPECT_EQ(http.Seen_().size(), 2u);

  // The version names what the linked libcurl supports.
  r = RunCfgnav({"--version"});
  EXPECT_NE(r.out.find("\nlibcurl features: HTTPS proxy "), std::string::npos) << r.out;
#ifdef CFGNAV_MAN_PAGE
  // Built only when the man page's path is defined. The hyphens of --proxy are searched for in
  // their escaped form, as the page's source writes them.
  const std::string page = ReadAll(CFGNAV_MAN_PAGE);
  for (const char* text :
       {"QOR_WS_PROXY", "QOR_WS_PROXY_USER_FILE", "QOR_WS_PROXY_CA_BUNDLE", "\\-\\-proxy", "libcurl features:"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
#endif
}
#endif

}  // namespace
