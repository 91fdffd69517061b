// Call scopes over real loopback exchanges: cancellation in every phase of
// an exchange (the latency printed, not bounded here: the benchmark's row
// cancel.latency holds the bound), deadlines, nesting, the scope's progress
// callback and its transport.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "PLMCfgInTraceClass.h"
#include "QORCancelPhases.h"
#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Phase = QORWebFailure::Phase;

class WebCallScopeTest : public QORPlatformTest {};

TEST_F(WebCallScopeTest, CancellationEndsTheCallInEveryPhase) {
  for (const qorcancel::Case& c : qorcancel::Cases()) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    const qorcancel::Run run = qorcancel::RunCase(c);
    std::printf("cancel latency, %s: %.2f ms\n", c.name, run.latencyMs);
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.rc, QOR_E_WS_CANCELLED);
    EXPECT_TRUE(run.failure.cancelled);
    EXPECT_EQ(run.failure.cancelPhase, c.phase);
    // The operation's ordinary failure path.
    const std::vector<std::string> errors = trace.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("ERROR: CallWebService /resources/", 0), 0u) << errors[0];
    // The held connection was closed, not kept half-used; the thread's next
    // call works.
    EXPECT_TRUE(run.closed);
    EXPECT_EQ(run.next, S_OK);
    const int connections = c.phase == Phase::BeforeSend ? 0 : c.phase == Phase::RetryWait ? 1 : run.connections;
    EXPECT_EQ(run.connections, connections);
  }
}

// A server that reads each request and answers after `delay`.
struct SlowServer {
  explicit SlowServer(Ms delay)
      : listener([delay](int fd) {
          QORReadRawRequest(fd);
          std::this_thread::sleep_for(delay);
          QORSendAll(fd, QORJsonResponse(200, "{\"isUniqueInDB\": true}"));
        }) {}
  QORLoopbackListener listener;
};

HRESULT AskIsUnique() {
  QORStandInObject object(Pid("A1B2"));
  unsigned char unique = 0;
  return QORCfgConfiguredEntityWebServices::IsUnique(&object, unique);
}

QORWebCallScope::Options Within(Ms timeout, std::shared_ptr<QORWebTransport> transport = nullptr) {
  QORWebCallScope::Options o;
  o.deadline = Clock::now() + timeout;
  o.transport = std::move(transport);
  return o;
}

TEST_F(WebCallScopeTest, DeadlinesNarrowAndEndTheCallWithATimeout) {
  SlowServer server(Ms(1500));
  struct Row {
    const char* name;
    Ms outer, inner;
    HRESULT rc;
  } rows[] = {
      {"inner narrows", Ms(20000), Ms(200), QOR_E_WS_TIMEOUT},
      {"outer bounds the inner", Ms(200), Ms(20000), QOR_E_WS_TIMEOUT},
      {"neither reached", Ms(20000), Ms(20000), S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QORWebCallScope outer(Within(row.outer, qorcancel::Http(server.listener.Url())));
    QORWebCallScope inner(row.inner);
    const auto start = Clock::now();
    EXPECT_EQ(AskIsUnique(), row.rc);
    if (row.rc == QOR_E_WS_TIMEOUT) {
      EXPECT_LT(Clock::now() - start, Ms(1400));
      EXPECT_EQ(QORCfgWebServices::LastFailure().kind, QORWebFailure::Kind::Timeout);
    }
  }
  // A deadline already passed sends nothing.
  const int before = server.listener.Connections();
  QORWebCallScope scope(Within(Ms(-1), qorcancel::Http(server.listener.Url())));
  EXPECT_EQ(AskIsUnique(), QOR_E_WS_TIMEOUT);
  EXPECT_EQ(server.listener.Connections(), before);
}

TEST_F(WebCallScopeTest, EitherNestedTokenCancelsAndTokensOutliveTheirScopes) {
  for (bool innerCancels : {true, false}) {
    SCOPED_TRACE(innerCancels ? "inner" : "outer");
    qorcancel::Peer peer;
    QORLoopbackListener server([&peer](int fd) {
      QORReadRawRequest(fd);
      peer.reached = true;
      qorcancel::HoldUntilClosed(fd, peer);
    });
    QORWebCancelToken outerToken, innerToken;
    HRESULT rc = S_OK;
    std::thread worker([&] {
      QORWebCallScope::Options o;
      o.cancel = outerToken;
      o.transport = qorcancel::Http(server.Url());
      QORWebCallScope outer(o);
      QORWebCallScope inner(innerToken);
      rc = AskIsUnique();
    });
    while (!peer.reached) std::this_thread::sleep_for(Ms(1));
    (innerCancels ? innerToken : outerToken).Cancel();
    worker.join();
    EXPECT_EQ(rc, QOR_E_WS_CANCELLED);
    // After the call and its scope: harmless, any number of times.
    innerToken.Cancel();
    outerToken.Cancel();
    EXPECT_TRUE(innerToken.Cancelled());
  }
  // Without a scope, a cancelled token no longer matters.
  EXPECT_FALSE(QORWebCallScope::CancelRequested());
  EXPECT_EQ(QORWebCallScope::MillisecondsLeft(), -1);
}

TEST_F(WebCallScopeTest, EachThreadsScopeCarriesItsTransportAndProgress) {
  // Two threads of one process talk to two servers at once.
  auto serverFor = [](const char* answer) {
    return std::make_unique<QORLoopbackListener>([answer](int fd) {
      QORReadRawRequest(fd);
      QORSendAll(fd, QORJsonResponse(200, answer));
    });
  };
  auto yes = serverFor("{\"isUniqueInDB\": true}");
  auto no = serverFor("{\"isUniqueInDB\": false}");
  unsigned char answers[2] = {9, 9};
  uint64_t received[2] = {0, 0};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      QORWebCallScope::Options o;
      o.transport = qorcancel::Http((i == 0 ? yes : no)->Url());
      o.progress = [&received, i](uint64_t now, uint64_t) { received[i] = now; };
      QORWebCallScope scope(o);
      QORStandInObject object(Pid("A1B2"));
      EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, answers[i]), S_OK);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(received[0], 22u);
  EXPECT_EQ(received[1], 23u);
  // Outside the scopes, the process's transport (the scripted one) answers.
  EXPECT_TRUE(transport->Requests().empty());
}
}  // namespace

namespace {
// What reaches file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    _saved = dup(2);
    _file = std::tmpfile();
    dup2(fileno(_file), 2);
  }
  std::string Stop() {
    std::fflush(stderr);
    dup2(_saved, 2);
    close(_saved);
    std::string text;
    std::rewind(_file);
    for (int c; (c = std::fgetc(_file)) != EOF;) text += static_cast<char>(c);
    std::fclose(_file);
    return text;
  }

 private:
  int _saved = -1;
  FILE* _file = nullptr;
};

// One call routes the platform's log lines and the trace's error lines of a
// failed call; an empty sink gives both their defaults back.
TEST_F(WebCallScopeTest, OneSinkTakesTheLogAndTheTraceLines) {
  QORWebSettings settings;
  settings.baseUrl = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  settings.retries = 0;
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  std::vector<QORPlatformDiagnostics::Line> lines;
  StderrCapture capture;
  QORPlatformDiagnostics::SetSink([&lines](const QORPlatformDiagnostics::Line& l) { lines.push_back(l); });
  EXPECT_EQ(AskIsUnique(), QOR_E_WS_TRANSPORT);
  QORPlatformDiagnostics::SetSink(nullptr);
  EXPECT_EQ(AskIsUnique(), QOR_E_WS_TRANSPORT);
  const std::string written = capture.Stop();
  trace.Install();

  using Source = QORPlatformDiagnostics::Line::Source;
  int logs = 0, errors = 0;
  for (const auto& l : lines) {
    if (l.source == Source::Log) {
      ++logs;
      EXPECT_EQ(l.component, "QORCfgWebServices");
      EXPECT_NE(l.text.find("/pid:A1B2?isUniqueInDB=1"), std::string::npos) << l.text;
    } else {
      errors += l.text.find("ERROR: ") != std::string::npos;
      EXPECT_EQ(l.text, l.trace.text);
      EXPECT_FALSE(l.trace.file.empty());
    }
  }
  EXPECT_EQ(logs, 1);
  EXPECT_EQ(errors, 2);
  // Only the second call, after the defaults came back, wrote to standard
  // error: its log line and its error lines.
  EXPECT_EQ(written.rfind("QORCfgWebServices: GET /resources/", 0), 0u) << written;
  EXPECT_NE(written.find("ERROR: CallInternalGetInfo IsUnique failed"), std::string::npos) << written;
  EXPECT_EQ(written.find("QORCfgWebServices: GET", 1), std::string::npos) << written;
}
}  // namespace
