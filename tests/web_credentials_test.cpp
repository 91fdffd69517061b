// Credentials that expire: a host's credential provider under the HTTP
// transport, against a loopback server that refuses old values with 401,
// and cfgnav's --token-command run as a process against the same server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgWebServices.h"
#include "QORChildProcess.h"
#include "QORHttplibServer.h"
#include "QORPeers.h"
#include "QORTestSupport.h"
#include "QORWebCallScope.h"

namespace {

using Ms = std::chrono::milliseconds;

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A server that answers 200 to the Authorization values it accepts and 401
// to any other, recording the value of every request. With HoldRefusals(n),
// refusals wait until n of them are waiting (or 5 s pass), so that n calls
// meet their 401 together.
class TokenServer {
 public:
  TokenServer()
      : _http([this](httplib::Server& svr) {
          svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
          svr.set_keep_alive_timeout(1);
        }) {}
  std::string Url() const { return _http.Url(); }
  void Accept(std::function<bool(const std::string&)> accepts) {
    std::lock_guard<std::mutex> lock(_mutex);
    _accepts = std::move(accepts);
  }
  void HoldRefusals(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold = count;
  }
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  // Forgets what it saw and what it accepts.
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _accepts = nullptr;
    _seen.clear();
    _held = 0;
    _hold = 0;
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    const std::string value = req.get_header_value("Authorization");
    std::unique_lock<std::mutex> lock(_mutex);
    _seen.push_back(value);
    if (_accepts && _accepts(value)) {
      res.set_content("{\"isUniqueInDB\":true}", "application/json");
      return;
    }
    if (_hold > 0) {
      ++_held;
      _arrived.notify_all();
      _arrived.wait_for(lock, std::chrono::seconds(5), [this] { return _held >= _hold; });
    }
    res.status = 401;
    res.set_content("{\"message\":\"the token has expired\"}", "application/json");
  }

  mutable std::mutex _mutex;
  std::condition_variable _arrived;
  std::function<bool(const std::string&)> _accepts;
  std::vector<std::string> _seen;
  int _hold = 0, _held = 0;
  QORHttplibServer _http;  // last: stopped before what its handler uses
};

// A provider that gives "Bearer tok-<secret>-N" on its Nth call, unless
// `fail` says otherwise for that call (its words, or it throws).
class CountingProvider {
 public:
  std::function<std::string(int call, std::string& value)> behaviour;
  int refreshDelayMs = 0;

  std::string Token(int n) const { return "Bearer tok-" + secret + "-" + std::to_string(n); }
  QORWebCredentials Make() {
    return QORWebCredentials([this](const QORWebCredentialQuery& query, std::string& value) {
      int call;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _queries.push_back(query);
        call = static_cast<int>(_queries.size());
      }
      if (query.refresh && refreshDelayMs > 0) std::this_thread::sleep_for(Ms(refreshDelayMs));
      if (behaviour) return behaviour(call, value);
      value = Token(call);
      return std::string();
    });
  }
  std::vector<QORWebCredentialQuery> Queries() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _queries;
  }

  const std::string secret = QORRandomHex();

 private:
  mutable std::mutex _mutex;
  std::vector<QORWebCredentialQuery> _queries;
};

class CredentialTest : public QORRecordedTest {
 protected:
  static void SetUpTestSuite() {
    QORBypassProxies("127.0.0.1");
    server = new TokenServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->Clear();
    QORRecordedTest::SetUp();
  }
  static QORWebSettings Settings(CountingProvider& provider) {
    QORWebSettings s;
    s.baseUrl = server->Url();
    s.connectTimeoutMs = 2000;
    s.totalTimeoutMs = 10000;
    s.credentials = provider.Make();
    return s;
  }
  static HRESULT Call() {
    QORUnicodeString answer;
    return QORCfgWebServices::CallWebService("GET", "/check", "", answer);
  }
  // No secret of `provider` in the trace, the log or the thread's failure.
  void ExpectNoSecret(const CountingProvider& provider) const {
    EXPECT_FALSE(Holds(trace.Texts(), provider.secret));
    EXPECT_FALSE(Holds(Log(), provider.secret));
    const QORWebFailure f = QORCfgWebServices::LastFailure();
    EXPECT_FALSE(Holds({f.reason, f.where, f.httpBody}, provider.secret));
  }

  static TokenServer* server;
};
TokenServer* CredentialTest::server = nullptr;

TEST_F(CredentialTest, ProviderIsAskedBeforeTheFirstRequestAndItsValueKept) {
  CountingProvider provider;
  server->Accept([t = provider.Token(1)](const std::string& v) { return v == t; });
  QORWebSettings s = Settings(provider);
  s.authorization = "Bearer static-" + QORRandomHex();
  // Transports made from copies of the settings share the value.
  for (int transport = 0; transport < 2; ++transport) {
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(s));
    EXPECT_EQ(Call(), S_OK);
    EXPECT_EQ(Call(), S_OK);
  }
  const std::vector<QORWebCredentialQuery> queries = provider.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_FALSE(queries[0].refresh);
  EXPECT_GT(queries[0].timeLimitMs, 0);
  EXPECT_LE(queries[0].timeLimitMs, s.totalTimeoutMs);
  EXPECT_EQ(server->Seen(), std::vector<std::string>(4, provider.Token(1)));
}

TEST_F(CredentialTest, RefusalAsksOnceMoreAndRepeatsOnce) {
  struct Case {
    const char* name;
    bool freshAccepted;
    HRESULT rc;
    int attempts;  // of a failure
  } cases[] = {
      {"the new value is accepted", true, S_OK, 0},
      {"the new value is refused too", false, QOR_E_WS_HTTP_STATUS(401), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Clear();
    trace.Clear();
    CountingProvider provider;
    server->Accept([t = provider.Token(2), fresh = c.freshAccepted](const std::string& v) { return fresh && v == t; });
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings(provider)));
    EXPECT_EQ(Call(), c.rc);
    const std::vector<QORWebCredentialQuery> queries = provider.Queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].refresh);
    EXPECT_TRUE(queries[1].refresh);
    EXPECT_EQ(server->Seen(), (std::vector<std::string>{provider.Token(1), provider.Token(2)}));
    if (c.attempts > 0) {
      EXPECT_EQ(QORCfgWebServices::LastFailure().attempts, c.attempts);
      EXPECT_EQ(QORCfgWebServices::LastFailure().httpStatus, 401);
    }
    EXPECT_TRUE(Holds(trace.Texts(), "GET /check: HTTP status 401; getting a new credential"));
    ExpectNoSecret(provider);
    if (c.freshAccepted) {
      // The new value is kept for the next call.
      EXPECT_EQ(Call(), S_OK);
      EXPECT_EQ(provider.Queries().size(), 2u);
      EXPECT_EQ(server->Seen().back(), provider.Token(2));
    }
  }
}

TEST_F(CredentialTest, ThreadsMeetingARefusalTogetherMakeOneRefresh) {
  constexpr int kThreads = 6;
  CountingProvider provider;
  provider.refreshDelayMs = 20;
  server->Accept([t = provider.Token(2)](const std::string& v) { return v == t; });
  server->HoldRefusals(kThreads);
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings(provider)));
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&results, i] { results[i] = Call(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<HRESULT>(kThreads, S_OK));
  const std::vector<QORWebCredentialQuery> queries = provider.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].refresh);
  EXPECT_TRUE(queries[1].refresh);
  const std::vector<std::string> seen = server->Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), provider.Token(1)), kThreads);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), provider.Token(2)), kThreads);
  EXPECT_EQ(seen.size(), 2u * kThreads);
}

TEST_F(CredentialTest, ProviderWithoutAValueEndsTheCallUnsent) {
  struct Case {
    const char* name;
    int failingCall;  // the provider's call that fails
    std::function<std::string(const std::string& secret, std::string& value)> fail;
    const char* reason;
  } cases[] = {
      {"its own words", 1, [](const std::string&, std::string&) { return std::string("the vault is locked"); },
       "the vault is locked"},
      {"an exception", 1,
       [](const std::string& secret, std::string&) -> std::string { throw std::runtime_error("key " + secret); },
       "the credential provider failed with an exception"},
      {"an empty value", 1, [](const std::string&, std::string&) { return std::string(); },
       "the credential provider gave an empty value"},
      {"a control character", 1,
       [](const std::string& secret, std::string& value) {
         value = "Bearer " + secret + "\r\nX-Injected: 1";
         return std::string();
       },
       "the credential provider gave a value with a control character"},
      {"its words after a refusal", 2,
       [](const std::string&, std::string&) { return std::string("the session has ended: log in again"); },
       "the session has ended: log in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Clear();
    CountingProvider provider;
    provider.behaviour = [&](int call, std::string& value) {
      if (call == c.failingCall) return c.fail(provider.secret, value);
      value = provider.Token(call);
      return std::string();
    };
    // The value of the first call is refused; any later one is accepted.
    server->Accept([t = provider.Token(1)](const std::string& v) { return v.rfind("Bearer tok-", 0) == 0 && v != t; });
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings(provider)));
    const size_t logged = Log().size();
    EXPECT_EQ(Call(), QOR_E_WS_NO_CREDENTIAL);
    const QORWebFailure f = QORCfgWebServices::LastFailure();
    EXPECT_EQ(f.kind, QORWebFailure::Kind::Credential);
    EXPECT_EQ(f.reason, c.reason);
    // Nothing is sent without a value: only the refused first value went out.
    EXPECT_EQ(server->Seen().size(), static_cast<size_t>(c.failingCall - 1));
    EXPECT_EQ(Log().size(), logged + 1);
    EXPECT_TRUE(Holds(Log(), std::string("GET /check: no credential: ") + c.reason));
    ExpectNoSecret(provider);
    // The next call asks again, afresh.
    EXPECT_EQ(Call(), S_OK);
    const std::vector<QORWebCredentialQuery> queries = provider.Queries();
    ASSERT_EQ(queries.size(), static_cast<size_t>(c.failingCall + 1));
    EXPECT_FALSE(queries.back().refresh);
  }
}

TEST_F(CredentialTest, ProviderAndItsWaitersStayWithinTheCallsTime) {
  // A provider that takes longer than the call may: nothing is sent.
  {
    CountingProvider provider;
    provider.behaviour = [&](int call, std::string& value) {
      std::this_thread::sleep_for(Ms(400));
      value = provider.Token(call);
      return std::string();
    };
    server->Accept([](const std::string&) { return true; });
    QORWebSettings s = Settings(provider);
    s.totalTimeoutMs = 200;
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(s));
    EXPECT_EQ(Call(), QOR_E_WS_TIMEOUT);
    EXPECT_TRUE(server->Seen().empty());
    ASSERT_EQ(provider.Queries().size(), 1u);
    EXPECT_LE(provider.Queries()[0].timeLimitMs, 200);
  }
  // A call waiting for another thread's provider ends at its own deadline or
  // cancellation, without asking the provider itself.
  enum class End { Deadline, Cancel };
  for (const End end : {End::Deadline, End::Cancel}) {
    SCOPED_TRACE(end == End::Deadline ? "deadline" : "cancel");
    server->Clear();
    server->Accept([](const std::string&) { return true; });
    CountingProvider provider;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, release = false;
    provider.behaviour = [&](int call, std::string& value) {
      std::unique_lock<std::mutex> lock(mutex);
      asked = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      value = provider.Token(call);
      return std::string();
    };
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(Settings(provider)));
    HRESULT first = E_FAIL, waiter = E_FAIL;
    std::thread asking([&] { first = Call(); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked; });
    }
    QORWebCancelToken token;
    std::thread waiting([&] {
      QORWebCallScope::Options options;
      options.cancel = token;
      if (end == End::Deadline) options.deadline = QORWebCallScope::Clock::now() + Ms(100);
      QORWebCallScope scope(std::move(options));
      waiter = Call();
    });
    if (end == End::Cancel) {
      std::this_thread::sleep_for(Ms(50));
      token.Cancel();
    }
    waiting.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
    }
    asking.join();
    EXPECT_EQ(waiter, end == End::Deadline ? QOR_E_WS_TIMEOUT : QOR_E_WS_CANCELLED);
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(provider.Queries().size(), 1u);
    EXPECT_EQ(server->Seen().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// cfgnav --token-command, the tool run as a process.

// Runs cfgnav with `args`, the environment without the QOR_ variables plus
// `env`, standard input on /dev/null.
QORChildResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
#ifdef CFGNAV_BINARY
  return QORRunChild(CFGNAV_BINARY, args, QORChildEnvironment(env), std::chrono::seconds(40));
#else
  (void)args;
  (void)env;
  return {};
#endif
}

class TokenCommandTest : public CredentialTest {
 protected:
  void SetUp() override {
#ifndef CFGNAV_BINARY
    GTEST_SKIP() << "cfgnav is not built";
#endif
    CredentialTest::SetUp();
    ASSERT_FALSE(dir.path.empty());
  }
  QORScratchDir dir{"token_command"};
};

TEST_F(TokenCommandTest, CommandRunsAgainAfterARefusal) {
  const std::string secret = QORRandomHex();
  // A counter-based token, with trailing blanks and a second line that are
  // not part of it.
  ASSERT_TRUE(QORWriteFile(dir / "token.sh", "n=$(($(cat '" + dir.path +
                                                 "/count' 2>/dev/null || echo 0) + 1))\n"
                                                 "echo $n >'" +
                                                 dir.path +
                                                 "/count'\n"
                                                 "printf 'Bearer tok-" +
                                                 secret + "-%d \\t\\r\\nignored\\n' $n\n"));
  server->Accept([t = "Bearer tok-" + secret + "-2"](const std::string& v) { return v == t; });
  const QORChildResult run = RunTool({"--server", server->Url(), "--token-command", "sh '" + dir.path + "/token.sh'",
                                      "--trace", dir / "trace.txt", "is-unique", "A-1"},
                                     {"QOR_WS_AUTHORIZATION=Bearer from-the-environment"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"rc\":\"S_OK\",\"code\":0,\"unique\":true}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server->Seen(), (std::vector<std::string>{"Bearer tok-" + secret + "-1", "Bearer tok-" + secret + "-2"}));
  std::ifstream count(dir / "count");
  int runs = 0;
  count >> runs;
  EXPECT_EQ(runs, 2);
  std::stringstream traced;
  traced << std::ifstream(dir / "trace.txt").rdbuf();
  EXPECT_NE(traced.str().find("getting a new credential"), std::string::npos);
  EXPECT_EQ(traced.str().find(secret), std::string::npos);
}

TEST_F(TokenCommandTest, CommandWithoutAUsableTokenSendsNothing) {
  const std::string secret = QORRandomHex();
  const std::string pidFile = dir / "pid";
  struct Case {
    std::string command;
    std::string cause;        // of the error line
    std::string commandsErr;  // what the command wrote on standard error, passed on
  } cases[] = {
      {"echo 'Bearer " + secret + "'; echo 'cannot reach the vault' >&2; exit 3",
       "the token command exited with status 3", "cannot reach the vault\n"},
      {"true", "the token command printed nothing", ""},
      {"printf '  \\nBearer " + secret + "\\n'", "the token command printed an empty first line", ""},
      {"printf 'Bearer " + secret + "\\033[2J\\n'", "the token command printed a control character in its first line",
       ""},
      {"head -c 70000 /dev/zero | tr '\\0' a", "the token command printed more than 65536 bytes", ""},
      {"kill -TERM $$", "the token command was ended by signal 15", ""},
      // Its own child included, the command is ended at the time limit.
      {"sleep 30 & echo $! >'" + pidFile + "'; wait", "the token command did not finish within 1 s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    server->Clear();
    const auto started = std::chrono::steady_clock::now();
    const QORChildResult run =
        RunTool({"--server", server->Url(), "--timeout", "1", "--token-command", c.command, "is-unique", "A-1"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "{\"rc\":\"QOR_E_WS_NO_CREDENTIAL\",\"code\":-2146860282,\"unique\":null}\n");
    EXPECT_EQ(run.err, c.commandsErr + "cfgnav: is-unique: " + c.cause + " (QOR_E_WS_NO_CREDENTIAL)\n");
    EXPECT_TRUE(server->Seen().empty());
  }
  // The hanging command's child is gone (or a zombie waiting for its reaper).
  std::ifstream pidText(pidFile);
  int pid = 0;
  ASSERT_TRUE(pidText >> pid);
  std::string state = "?";
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    state = "gone";
    if (stat >> field >> field >> state; state == "Z" || state == "gone") break;
    std::this_thread::sleep_for(Ms(20));
  }
  EXPECT_TRUE(state == "Z" || state == "gone") << state;
}

TEST_F(TokenCommandTest, BatchStopsOnceNoTokenCanBeHad) {
  const std::string command = "echo run >>'" + dir.path + "/runs'; exit 3";
  const QORChildResult run = RunTool(
      {"--server", server->Url(), "--parallel", "1", "--token-command", command, "is-unique", "A-1", "A-2", "A-3"});
  EXPECT_EQ(run.status, 1);
  const std::string rc = "\"rc\":\"QOR_E_WS_NO_CREDENTIAL\",\"code\":-2146860282,\"unique\":null}\n";
  EXPECT_EQ(run.out, "{\"id\":\"A-1\"," + rc + "{\"id\":\"A-2\",\"skipped\":true," + rc +
                         "{\"id\":\"A-3\",\"skipped\":true," + rc);
  EXPECT_EQ(run.err, "cfgnav: is-unique: the token command exited with status 3; 2 more ids not sent\n");
  std::stringstream runs;
  runs << std::ifstream(dir / "runs").rdbuf();
  EXPECT_EQ(runs.str(), "run\n");
  EXPECT_TRUE(server->Seen().empty());
}

TEST_F(TokenCommandTest, CommandAndTokenFileExcludeEachOther) {
  ASSERT_TRUE(QORWriteFile(dir / "token", "Bearer x\n"));
  const QORChildResult run = RunTool(
      {"--server", server->Url(), "--token-command", "echo Bearer y", "--token-file", dir / "token", "is-unique", "A"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "cfgnav: --token-command and --token-file exclude each other\n");
  EXPECT_TRUE(server->Seen().empty());
}

}  // namespace
