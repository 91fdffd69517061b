// Kerberos single sign-on (SPNEGO, HTTP Negotiate) through the HTTP transport
// and cfgnav, against a throw-away MIT realm (krb5kdc) and a GSS-API acceptor
// (support/qor_negotiate_server.py), both started here on loopback; and the
// QOR_WS_AUTH setting with its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgWebServices.h"
#include "QORChildProcess.h"
#include "QORDeflate.h"
#include "QORLoopback.h"
#include "QORPeers.h"
#include "QORTestSupport.h"

namespace {

const char kRealmName[] = "QOR.TEST";
const char kUser[] = "alice@QOR.TEST";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of a string member of one JSON line written by the acceptor.
std::string Member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  return line.substr(start, line.find('"', start) - start);
}

// A realm of its own in a scratch directory: krb5.conf and kdc.conf, a
// database with a random master password, the user and HTTP/localhost with
// random keys and keytabs, the KDC on a free loopback port, the user's
// ticket in a credential cache, and the acceptor for HTTP/localhost. The
// process's KRB5_CONFIG and KRB5CCNAME point at it (libcurl's GSS-API reads
// them); `why` says why it could not be set up.
class Realm {
 public:
  Realm() : _dir("negotiate") { why = SetUp(); }
  ~Realm() {
    _acceptor.reset();
    _kdc.reset();
    for (const char* v : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHEDIR"}) unsetenv(v);
  }

  std::string why;
  std::string Url() const { return "http://localhost:" + std::to_string(_acceptorPort); }
  std::string Path(const std::string& name) const { return _dir / name; }
  // The credential cache holding the user's ticket.
  std::string TicketCache() const { return "FILE:" + Path("ccache"); }
  // kinit from the user's keytab into `cache`.
  bool Kinit(const std::string& cache) const {
    return QORRunQuiet("'" + _kinit + "' -k -t '" + Path("alice.keytab") + "' -c '" + cache + "' " + kUser);
  }
  // The acceptor's record, one JSON line per request, from the `from`th on.
  std::vector<std::string> Records(size_t from = 0) const {
    std::vector<std::string> lines = Lines(ReadAll(Path("record.jsonl")));
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(from, lines.size())));
    return lines;
  }
  // Every token the acceptor received or sent.
  std::vector<std::string> Tokens() const {
    std::vector<std::string> tokens;
    for (const std::string& line : Records()) {
      for (const char* name : {"received", "sent"}) {
        const std::string token = Member(line, name);
        if (!token.empty()) tokens.push_back(token);
      }
    }
    return tokens;
  }

 private:
  std::string SetUp() {
    if (_dir.path.empty()) return "no scratch directory";
    const std::string kdc = QORFindProgram("krb5kdc"), kdbUtil = QORFindProgram("kdb5_util");
    const std::string kadmin = QORFindProgram("kadmin.local");
    _kinit = QORFindProgram("kinit");
    if (kdc.empty() || kdbUtil.empty() || kadmin.empty()) return "krb5kdc, kdb5_util or kadmin.local is missing";
    if (_kinit.empty()) return "kinit is missing";
    if (!QORRunQuiet("/usr/bin/python3 -c 'import gssapi'")) return "/usr/bin/python3 lacks the gssapi module";
    // Each export draws new keys: the first keytab is stale at once.
    const std::string kadminCommands = "addprinc -randkey " + std::string(kUser) +
                                       "\naddprinc -randkey HTTP/localhost\nktadd -k " + Path("stale.keytab") +
                                       " HTTP/localhost\nktadd -k " + Path("http.keytab") +
                                       " HTTP/localhost\nktadd -k " + Path("alice.keytab") + " " + kUser + "\n";
    if (!QORWriteFile(Path("kadmin.in"), kadminCommands) || !QORWriteFile(Path("record.jsonl"), "") ||
        !WriteConfiguration(0)) {
      return "cannot write the realm's files";
    }
    setenv("KRB5_CONFIG", Path("krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", Path("kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", TicketCache().c_str(), 1);
    // The acceptor's replay cache stays in the scratch directory.
    setenv("KRB5RCACHEDIR", _dir.path.c_str(), 1);
    const std::string realm = std::string(" -r ") + kRealmName;
    if (!QORRunQuiet("'" + kdbUtil + "' create -s" + realm + " -P " + QORRandomHex(16)))
      return "kdb5_util cannot create the database";
    if (!QORRunQuiet("'" + kadmin + "'" + realm + " <'" + Path("kadmin.in") + "'") ||
        access(Path("alice.keytab").c_str(), R_OK) != 0) {
      return "kadmin.local cannot make the principals and keytabs";
    }
    // The KDC takes its port from its configuration: a port that another
    // process took in the meantime shows as a KDC that does not start or
    // does not know the user, and another one is tried.
    for (int tries = 0; tries < 4 && !_kdc; ++tries) {
      const int port = QORFreeLoopbackPort();
      if (port == 0 || !WriteConfiguration(port)) return "cannot write the realm's configuration";
      _kdc = std::make_unique<QORPeerProcess>(std::vector<std::string>{kdc, "-n", "-r", kRealmName}, port, 5000);
      if (!_kdc->Running() || !Kinit(TicketCache())) _kdc.reset();
    }
    if (!_kdc) return "the KDC does not start, or kinit cannot get the user's ticket from it";
    // The acceptor takes a free port itself and says which.
    _acceptor = std::make_unique<QORServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", QOR_TEST_SUPPORT_DIR "/qor_negotiate_server.py", "0",
                                 Path("http.keytab"), Path("stale.keytab"), Path("record.jsonl")},
        true);
    const std::string said =
        _acceptor->ReadUntil([](const std::string& text) { return text.find('\n') != std::string::npos; }, 5000);
    if (said.rfind("listening on ", 0) != 0) return "the acceptor does not start";
    _acceptorPort = std::atoi(said.c_str() + 13);
    return std::string();
  }

  // krb5.conf and kdc.conf of a KDC on 127.0.0.1:`port`: TCP only
  // (udp_preference_limit), host names taken as written.
  bool WriteConfiguration(int port) const {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string kdcConf = "[kdcdefaults]\n kdc_listen = " + listen + "\n kdc_tcp_listen = " + listen +
                                "\n[realms]\n " + kRealmName + " = {\n  database_name = " + Path("principal") +
                                "\n  key_stash_file = " + Path("stash") + "\n  acl_file = " + Path("kadm5.acl") +
                                "\n }\n[logging]\n kdc = FILE:" + Path("kdc.log") + "\n";
    const std::string krb5Conf = std::string("[libdefaults]\n default_realm = ") + kRealmName +
                                 "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                 " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                                 "[realms]\n " +
                                 kRealmName + " = {\n  kdc = " + listen +
                                 "\n }\n[domain_realm]\n localhost = " + kRealmName + "\n";
    return QORWriteFile(Path("kdc.conf"), kdcConf) && QORWriteFile(Path("krb5.conf"), krb5Conf);
  }

  QORScratchDir _dir;
  std::string _kinit;
  int _acceptorPort = 0;
  std::unique_ptr<QORPeerProcess> _kdc;
  std::unique_ptr<QORServerProcess> _acceptor;
};

// Records the platform log and the trace lines, and restores the platform
// after each test.
class SingleSignOnTest : public QORRecordedTest {
 protected:
  static void SetUpTestSuite() { QORBypassProxies("localhost,127.0.0.1"); }
  static QORWebSettings Settings(const std::string& baseUrl, bool negotiate = true) {
    QORWebSettings s;
    s.baseUrl = baseUrl;
    s.negotiate = negotiate;
    s.connectTimeoutMs = 2000;
    s.totalTimeoutMs = 8000;
    return s;
  }
  static void Use(const QORWebSettings& s) { QORCfgWebServices::SetTransport(QORMakeHttpTransport(s)); }
  static HRESULT Call(const std::string& method, const std::string& path, const std::string& body,
                      std::string& answer) {
    QORUnicodeString text;
    const HRESULT hr = QORCfgWebServices::CallWebService(method, path, body, text);
    answer = std::string(text.View());
    return hr;
  }
  // Every log and trace line, and the last failure's words.
  std::vector<std::string> Written() const {
    std::vector<std::string> all = Log();
    for (const std::string& t : trace.Texts()) all.push_back(t);
    all.push_back(QORCfgWebServices::LastFailure().reason);
    return all;
  }
  // No token, nor a piece of one from its random middle, in `written`.
  static void ExpectNoToken(const std::vector<std::string>& tokens, const std::vector<std::string>& written) {
    for (const std::string& token : tokens) {
      ASSERT_GE(token.size(), 64u);
      const std::string piece = token.substr(token.size() / 2, 24);
      for (const std::string& line : written) {
        EXPECT_EQ(line.find(piece), std::string::npos) << "a token reached: " << line.substr(0, 120);
      }
    }
  }
};

// ---------------------------------------------------------------------------
// The setting, without a realm.

TEST_F(SingleSignOnTest, SettingIsReadAndChecked) {
  const std::string secret = "Bearer sso-" + QORRandomHex(12);
  QORScratchDir dir("negotiate_settings");
  const std::string file = dir / "token";
  ASSERT_TRUE(QORWriteFile(file, secret + "\n"));
  struct Case {
    const char* auth;           // QOR_WS_AUTH, or null for unset
    const char* credentialVar;  // a credential's variable, or null
    bool negotiate;
    const char* invalid;  // expected in `invalid`, "" for none
  };
  const Case cases[] = {
      {nullptr, nullptr, false, ""},
      {"", nullptr, false, ""},
      {"", "QOR_WS_AUTHORIZATION", false, ""},
      {"negotiate", nullptr, true, ""},
      {"NEGOTIATE", nullptr, true, ""},
      {"ntlm-and-more", nullptr, false, "QOR_WS_AUTH is not a known authentication method"},
      {"negotiate ", nullptr, false, "QOR_WS_AUTH is not a known authentication method"},
      {"negotiate", "QOR_WS_AUTHORIZATION", true,
       "QOR_WS_AUTH=negotiate and QOR_WS_AUTHORIZATION cannot be used together"},
      {"negotiate", "QOR_WS_AUTHORIZATION_FILE", true,
       "QOR_WS_AUTH=negotiate and QOR_WS_AUTHORIZATION_FILE cannot be used together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth ? c.auth : "(unset)") + " " + (c.credentialVar ? c.credentialVar : ""));
    if (c.auth) setenv("QOR_WS_AUTH", c.auth, 1);
    if (c.credentialVar) {
      const bool isFile = std::string(c.credentialVar) == "QOR_WS_AUTHORIZATION_FILE";
      setenv(c.credentialVar, isFile ? file.c_str() : secret.c_str(), 1);
    }
    const QORWebSettings s = QORWebSettings::FromEnvironment();
    unsetenv("QOR_WS_AUTH");
    unsetenv("QOR_WS_AUTHORIZATION");
    unsetenv("QOR_WS_AUTHORIZATION_FILE");
    EXPECT_EQ(s.negotiate, c.negotiate);
    if (*c.invalid == '\0') {
      EXPECT_EQ(s.invalid, "");
    } else {
      EXPECT_NE(s.invalid.find(c.invalid), std::string::npos) << s.invalid;
    }
    // The setting is named, never a value.
    EXPECT_EQ(s.invalid.find("ntlm"), std::string::npos);
    EXPECT_EQ(s.invalid.find(secret), std::string::npos);
  }
  // A variable the host reads itself is not read.
  setenv("QOR_WS_AUTH", "negotiate", 1);
  EXPECT_FALSE(QORWebSettings::FromEnvironment({"QOR_WS_AUTH"}).negotiate);
  unsetenv("QOR_WS_AUTH");
}

// Settings a host builds with both: refused before anything is sent, the
// value never quoted.
TEST_F(SingleSignOnTest, NegotiateWithAnAuthorizationValueSendsNothing) {
  QORLoopbackListener raw([](int fd) { QORSendAll(fd, QORJsonResponse(200, "{}")); });
  QORWebSettings s = Settings(raw.Url());
  s.authorization = "Bearer sso-" + QORRandomHex(12);
  EXPECT_NE(s.Problem().find("QOR_WS_AUTH=negotiate and an authorization value"), std::string::npos) << s.Problem();
  Use(s);
  std::string answer;
  EXPECT_EQ(Call("GET", "/x", "", answer), QOR_E_WS_NOT_CONFIGURED);
  raw.Stop();
  EXPECT_EQ(raw.Connections(), 0);
  for (const std::string& line : Written()) EXPECT_EQ(line.find(s.authorization), std::string::npos) << line;
}

// Which WWW-Authenticate values offer Negotiate: only a challenge's scheme
// counts, never a parameter or a quoted string; the hint is given when
// nothing was sent, never after a refused authorization value.
TEST_F(SingleSignOnTest, OnlyAChallengeForNegotiateGetsTheHint) {
  struct Case {
    const char* headers;  // the 401's authentication header lines
    bool authorization;   // an Authorization value is sent
    bool hint;
  };
  const Case cases[] = {
      {"WWW-Authenticate: Negotiate\r\n", false, true},
      {"www-authenticate:   negotiate YIIBhgYGKwYBBQUCoIIBejCCAXY=\r\n", false, true},
      {"WWW-Authenticate: Basic realm=\"plm\", Negotiate\r\n", false, true},
      {"WWW-Authenticate: Basic realm=\"plm\"\r\nWWW-Authenticate: Negotiate\r\n", false, true},
      {"WWW-Authenticate: Bearer realm=\"a,b\", error=\"invalid_token\", NEGOTIATE\r\n", false, true},
      {"WWW-Authenticate: Negotiate\r\n", true, false},
      {"WWW-Authenticate: Basic realm=\"Negotiate, please\"\r\n", false, false},
      {"WWW-Authenticate: Basic negotiate=1\r\n", false, false},
      {"WWW-Authenticate: Basic, negotiate = 1\r\n", false, false},
      {"WWW-Authenticate: NegotiateX\r\n", false, false},
      {"WWW-Authenticate: Bearer\r\n", false, false},
      {"X-WWW-Authenticate: Negotiate\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string answer =
        std::string("HTTP/1.1 401 Unauthorized\r\n") + c.headers + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    QORLoopbackListener raw([&answer](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, answer);
    });
    QORWebSettings s = Settings(raw.Url(), false);
    if (c.authorization) s.authorization = "Bearer sso-" + QORRandomHex(12);
    Use(s);
    std::string got;
    EXPECT_EQ(Call("GET", "/x", "", got), QOR_E_WS_HTTP_STATUS(401));
    const QORWebFailure f = QORCfgWebServices::LastFailure();
    EXPECT_EQ(f.httpStatus, 401);
    if (c.hint) {
      EXPECT_EQ(f.detail, QORWebFailure::Detail::NegotiateOff);
      EXPECT_EQ(f.reason, "the server asks for Kerberos single sign-on (Negotiate): set QOR_WS_AUTH=negotiate");
      EXPECT_TRUE(LogMentions("set QOR_WS_AUTH=negotiate"));
    } else {
      EXPECT_EQ(f.detail, QORWebFailure::Detail::HttpStatus);
      EXPECT_EQ(f.reason, "Unauthorized");
    }
  }
}

// ---------------------------------------------------------------------------
// Against the realm and the acceptor.

class NegotiateTest : public SingleSignOnTest {
 protected:
  static void SetUpTestSuite() {
    SingleSignOnTest::SetUpTestSuite();
    realm = new Realm();
  }
  static void TearDownTestSuite() {
    delete realm;
    realm = nullptr;
  }
  void SetUp() override {
    if (!realm->why.empty()) {
      GTEST_SKIP() << "cannot run a Kerberos realm: " << realm->why
                   << " (needs krb5-kdc, krb5-admin-server, krb5-user and python3-gssapi)";
    }
    setenv("KRB5CCNAME", realm->TicketCache().c_str(), 1);
    SingleSignOnTest::SetUp();
  }
  static Realm* realm;
};
Realm* NegotiateTest::realm = nullptr;

TEST_F(NegotiateTest, TheTicketAnswersEveryRequest) {
  const size_t before = realm->Records().size();
  Use(Settings(realm->Url()));
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // Several in a row: the later ones go over the kept-alive connection, each
  // on a fresh handle.
  const Case cases[] = {{"GET", "/echo/a", ""},
                        {"POST", "/echo/b", "{\"ids\":[\"P1\"]}"},
                        {"PUT", "/echo/c", "{}"},
                        {"GET", "/echo/d", ""},
                        {"GET", "/echo/e", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string answer;
    ASSERT_EQ(Call(c.method, c.path, c.body, answer), S_OK) << QORCfgWebServices::LastFailure().reason;
    EXPECT_NE(answer.find(std::string("\"principal\": \"") + kUser + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(std::string("\"method\": \"") + c.method + "\""), std::string::npos) << answer;
    std::string echoed;  // the body as the acceptor's JSON quotes it
    for (const char* b = c.body; *b; ++b) echoed += *b == '"' ? std::string("\\\"") : std::string(1, *b);
    EXPECT_NE(answer.find("\"body\": \"" + echoed + "\""), std::string::npos) << answer;
  }
  // The acceptor saw each request once, with the user's principal.
  const std::vector<std::string> records = realm->Records(before);
  ASSERT_EQ(records.size(), sizeof cases / sizeof cases[0]);
  for (const std::string& r : records) EXPECT_EQ(Member(r, "principal"), kUser) << r;

  // A redirect is not followed: the token goes to no other place.
  std::string answer;
  EXPECT_EQ(Call("GET", "/redirect", "", answer), QOR_E_WS_HTTP_STATUS(302));
  EXPECT_EQ(realm->Records(before).size(), records.size() + 1);
  for (const std::string& r : realm->Records(before)) EXPECT_NE(Member(r, "path"), "/elsewhere");

  const std::vector<std::string> tokens = realm->Tokens();
  EXPECT_GE(tokens.size(), records.size() * 2);  // the client's and the server's
  ExpectNoToken(tokens, Written());
}

// An empty credential cache: the 401 is the failure, not retried, in words
// that say what to do.
TEST_F(NegotiateTest, WithoutATicketTheCauseSaysRunKinit) {
  const size_t before = realm->Records().size();
  setenv("KRB5CCNAME", ("FILE:" + realm->Path("empty-ccache")).c_str(), 1);
  QORWebSettings s = Settings(realm->Url());
  s.retries = 2;
  Use(s);
  std::string answer;
  EXPECT_EQ(Call("GET", "/echo/none", "", answer), QOR_E_WS_HTTP_STATUS(401));
  const QORWebFailure f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.kind, QORWebFailure::Kind::Http);
  EXPECT_EQ(f.detail, QORWebFailure::Detail::NegotiateNoTicket);
  EXPECT_EQ(f.reason, "the server asks for Kerberos single sign-on (Negotiate) and no ticket could be used: run kinit");
  EXPECT_EQ(f.attempts, 1);
  EXPECT_TRUE(LogMentions("HTTP status 401: the server asks for Kerberos single sign-on"));
  // One request, without a token.
  const std::vector<std::string> records = realm->Records(before);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Member(records[0], "received"), "");
}

// A ticket that the server cannot read (its keytab holds old keys).
TEST_F(NegotiateTest, ARefusedTicketIsToldApart) {
  const size_t before = realm->Records().size();
  Use(Settings(realm->Url()));
  std::string answer;
  EXPECT_EQ(Call("GET", "/stale/echo", "", answer), QOR_E_WS_HTTP_STATUS(401));
  const QORWebFailure f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.detail, QORWebFailure::Detail::NegotiateRefused);
  EXPECT_EQ(f.reason, "the server refused the Kerberos single sign-on ticket (Negotiate)");
  const std::vector<std::string> records = realm->Records(before);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(Member(records[0], "received"), "");
  ExpectNoToken(realm->Tokens(), Written());
}

TEST_F(NegotiateTest, WithoutNegotiateTheCauseHintsAtIt) {
  const size_t before = realm->Records().size();
  Use(Settings(realm->Url(), false));
  std::string answer;
  EXPECT_EQ(Call("GET", "/echo/plain", "", answer), QOR_E_WS_HTTP_STATUS(401));
  const QORWebFailure f = QORCfgWebServices::LastFailure();
  EXPECT_EQ(f.detail, QORWebFailure::Detail::NegotiateOff);
  EXPECT_NE(f.reason.find("set QOR_WS_AUTH=negotiate"), std::string::npos) << f.reason;
  const std::vector<std::string> records = realm->Records(before);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Member(records[0], "received"), "");
}

TEST_F(NegotiateTest, ThreadsShareTheTicket) {
  Use(Settings(realm->Url()));
  constexpr int kThreads = 4, kCalls = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &answered] {
      for (int i = 0; i < kCalls; ++i) {
        std::string answer;
        const std::string path = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
        if (Call("GET", path, "", answer) == S_OK && answer.find(kUser) != std::string::npos) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
}

// The ticket arrives while the request is out: libcurl answers the 401 on
// the same transfer, and the second answer's header block (its coding here)
// is the one read, not taken for trailers of the first.
TEST_F(NegotiateTest, ASecondAnswerOnOneTransferIsReadWhole) {
  const std::string cache = "FILE:" + realm->Path("late-ccache");
  setenv("KRB5CCNAME", cache.c_str(), 1);
  const std::string body = "{\"ok\":true,\"late\":\"" + std::string(64, 'x') + "\"}";
  const std::string gzip = QORDeflate(body, 6, 15 + 16);
  std::atomic<bool> tokenSecond{false}, firstBare{false};
  QORLoopbackListener raw([&](int fd) {
    const QORRawRequest first = QORReadRawRequest(fd);
    firstBare = first.hasHead && first.head.find("Authorization:") == std::string::npos;
    realm->Kinit(cache);
    QORSendAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 2\r\n\r\n{}");
    const QORRawRequest second = QORReadRawRequest(fd);
    tokenSecond = second.head.find("Authorization: Negotiate ") != std::string::npos;
    QORSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(gzip.size()) + "\r\nConnection: close\r\n\r\n" + gzip);
  });
  Use(Settings("http://localhost:" + std::to_string(raw.Port())));
  std::string answer;
  EXPECT_EQ(Call("GET", "/late", "", answer), S_OK) << QORCfgWebServices::LastFailure().reason;
  raw.Stop();
  EXPECT_TRUE(firstBare.load());
  EXPECT_TRUE(tokenSecond.load());
  EXPECT_EQ(answer, body);
}

// ---------------------------------------------------------------------------
// cfgnav.

#ifdef CFGNAV_BINARY
// cfgnav with `args`, in the test's environment without the library's
// variables, plus `env` ("NAME=value"); standard input from /dev/null.
QORChildResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return QORRunChild(CFGNAV_BINARY, args, QORChildEnvironment(env));
}

TEST_F(NegotiateTest, ToolNegotiates) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool ticket;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  };
  const std::string server = realm->Url();
  const Case cases[] = {
      {{"--negotiate", "--verbose", "--trace", "-", "--server", server, "is-unique", "P1"},
       {},
       true,
       0,
       "\"unique\":true",
       "getConfiguredObjectInfo"},
      {{"--server", server, "has-revisions", "P1"}, {"QOR_WS_AUTH=negotiate"}, true, 0, "\"rc\":\"S_OK\"", ""},
      {{"--negotiate", "--server", server, "is-unique", "P1"},
       {},
       false,
       1,
       "\"httpStatus\":401",
       "cfgnav: is-unique: the server asks for Kerberos single sign-on (Negotiate) and no ticket could be used: run "
       "kinit ("},
      {{"--server", server, "is-unique", "P1"},
       {},
       true,
       1,
       "\"rc\":\"HTTP 401\"",
       "the server asks for Kerberos single sign-on (Negotiate): use --negotiate ("},
      {{"--negotiate", "--server", server + "/stale", "is-unique", "P1"},
       {},
       true,
       1,
       "",
       "the server refused the Kerberos single sign-on ticket (Negotiate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.err);
    setenv("KRB5CCNAME", c.ticket ? realm->TicketCache().c_str() : ("FILE:" + realm->Path("no-ccache")).c_str(), 1);
    const QORChildResult run = RunTool(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    ExpectNoToken(realm->Tokens(), {run.out, run.err});
  }
}
#endif

// Settings the tool refuses before anything starts, naming what the user
// gave and never a value.
#ifdef CFGNAV_BINARY
TEST_F(SingleSignOnTest, ToolRefusesWhatCannotWork) {
  QORScratchDir dir("negotiate_refused");
  const std::string secret = "Bearer sso-" + QORRandomHex(12);
  ASSERT_TRUE(QORWriteFile(dir / "token", secret + "\n"));
  const std::string server = "--server=http://127.0.0.1:9";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* err;
  };
  const Case cases[] = {
      {{"--negotiate", "--token-file", dir / "token", server, "is-unique", "P1"},
       {},
       "cfgnav: --negotiate and --token-file cannot be used together"},
      {{"--negotiate", server, "is-unique", "P1"},
       {"QOR_WS_AUTHORIZATION=" + secret},
       "cfgnav: --negotiate and QOR_WS_AUTHORIZATION cannot be used together"},
      {{"--token-file", dir / "token", server, "is-unique", "P1"},
       {"QOR_WS_AUTH=negotiate"},
       "cfgnav: QOR_WS_AUTH=negotiate and --token-file cannot be used together"},
      {{server, "is-unique", "P1"},
       {"QOR_WS_AUTH=negotiate", "QOR_WS_AUTHORIZATION_FILE=" + dir / "token"},
       "cfgnav: QOR_WS_AUTH=negotiate and QOR_WS_AUTHORIZATION_FILE cannot be used together"},
      {{server, "is-unique", "P1"},
       {"QOR_WS_AUTH=kerberos-" + secret.substr(11)},
       "cfgnav: QOR_WS_AUTH is not a known authentication method"},
      // --negotiate stands for QOR_WS_AUTH only: the other names stay whole.
      {{"--negotiate", server, "is-unique", "P1"},
       {"QOR_WS_AUTHORIZATION_FILE=" + dir / "missing"},
       "cfgnav: QOR_WS_AUTHORIZATION_FILE cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const QORChildResult run = RunTool(c.args, c.env);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(secret.substr(11)), std::string::npos) << run.err;
  }
}
#endif

}  // namespace
