// The retry policy over the transport seam, against a scripted transport and
// a clock that only moves when the policy sleeps or an attempt takes time;
// each call goes through CallWebService, which writes its log line and
// failure record.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "QORScriptedTransport.h"
#include "QORWebCallScope.h"
#include "QORWebRetry.h"

namespace {

using End = QORWebAttempt::End;
using Reply = QORScriptedTransport::Reply;

constexpr time_t kWallNow = 1700000000;  // 2023-11-14T22:13:20Z

// Time that passes only when told to.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  std::vector<long long> waits;

  QORRetryClock Clock() {
    QORRetryClock c;
    c.now = [this] { return now; };
    c.sleep = [this](std::chrono::milliseconds wait) {
      waits.push_back(wait.count());
      now += wait;
    };
    c.wallTime = [] { return kWallNow; };
    c.draw = [](long long range) { return range; };  // the longest wait the backoff allows
    return c;
  }
};

Reply Status(long status, const std::string& retryAfter = "") {
  Reply r;
  r.result = QOR_E_WS_HTTP_STATUS(static_cast<int>(status));
  r.end = End::Answered;
  r.status = status;
  r.retryAfter = retryAfter;
  r.answerBegan = true;
  return r;
}
Reply Ok() {
  Reply r;
  r.answer = "{}";
  r.status = 200;
  r.answerBegan = true;
  return r;
}
Reply Broken(End end, bool answerBegan, HRESULT result = QOR_E_WS_TRANSPORT) {
  Reply r;
  r.result = result;
  r.end = end;
  r.answerBegan = answerBegan;
  return r;
}

class WebRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORPlatformLog::SetSink([this](const std::string&, const std::string& message) {
      std::lock_guard<std::mutex> lock(_mutex);
      log.push_back(message);
    });
    PLMCfgInTraceClass::SetActivated(true);
    PLMCfgInTraceClass::SetSink([this](const QORTraceLine& line) {
      std::lock_guard<std::mutex> lock(_mutex);
      traced.push_back(line.text);
    });
  }
  void TearDown() override {
    QORCfgWebServices::SetTransport(nullptr);
    PLMCfgInTraceClass::SetActivated(false);
    PLMCfgInTraceClass::SetSink({});
    QORPlatformLog::SetSink({});
  }

  std::vector<std::string> log, traced;

 private:
  std::mutex _mutex;
};

TEST_F(WebRetryTest, RetriesWhatWasNotServedWithinTheTotalTime) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // then Ok()
    int retries;
    long totalMs;
    long long attemptMs;  // time each attempt takes
    HRESULT expected;
    size_t attempts;
    std::vector<long long> waits;
  };
  const Case cases[] = {
      {"503 then success", {Status(503)}, 2, 10000, 0, S_OK, 2, {200}},
      {"429, 502, 504, then success", {Status(429), Status(502), Status(504)}, 3, 10000, 0, S_OK, 4, {200, 400, 800}},
      {"retries used up",
       {Status(503), Status(503), Status(503)},
       2,
       10000,
       0,
       QOR_E_WS_HTTP_STATUS(503),
       3,
       {200, 400}},
      {"backoff capped at 5 s",
       std::vector<Reply>(6, Status(503)),
       6,
       60000,
       0,
       S_OK,
       7,
       {200, 400, 800, 1600, 3200, 5000}},
      {"no retries asked", {Status(503)}, 0, 10000, 0, QOR_E_WS_HTTP_STATUS(503), 1, {}},
      {"other statuses are final", {Status(500), Status(503)}, 2, 10000, 0, QOR_E_WS_HTTP_STATUS(500), 1, {}},
      {"a client error is final", {Status(404)}, 2, 10000, 0, QOR_E_WS_HTTP_STATUS(404), 1, {}},
      // Retry-After: seconds, an HTTP date (ahead, past), unreadable.
      {"Retry-After in seconds", {Status(503, "3")}, 2, 10000, 0, S_OK, 2, {3000}},
      {"Retry-After as a date", {Status(429, "Tue, 14 Nov 2023 22:13:22 GMT")}, 2, 10000, 0, S_OK, 2, {2000}},
      {"Retry-After in the past", {Status(503, "Tue, 14 Nov 2023 22:00:00 GMT")}, 2, 10000, 0, S_OK, 2, {0}},
      {"Retry-After unreadable", {Status(503, "soon")}, 2, 10000, 0, S_OK, 2, {200}},
      {"Retry-After beyond the time left", {Status(503, "10")}, 2, 10000, 0, QOR_E_WS_HTTP_STATUS(503), 1, {}},
      {"Retry-After beyond any timeout", {Status(503, "99999999999")}, 2, 10000, 0, QOR_E_WS_HTTP_STATUS(503), 1, {}},
      // The connection's fate.
      {"refused", {Broken(End::Refused, false), Broken(End::Refused, false)}, 2, 10000, 0, S_OK, 3, {200, 400}},
      {"refused throughout",
       std::vector<Reply>(3, Broken(End::Refused, false)),
       2,
       10000,
       0,
       QOR_E_WS_TRANSPORT,
       3,
       {200, 400}},
      {"reset before the answer", {Broken(End::Reset, false)}, 2, 10000, 0, S_OK, 2, {200}},
      {"reset inside the answer", {Broken(End::Reset, true)}, 2, 10000, 0, QOR_E_WS_TRANSPORT, 1, {}},
      {"connect timed out", {Broken(End::ConnectTimedOut, false, QOR_E_WS_TIMEOUT)}, 2, 10000, 0, S_OK, 2, {200}},
      {"anything else is final", {Broken(End::Other, true)}, 2, 10000, 0, QOR_E_WS_TRANSPORT, 1, {}},
      {"not configured is final",
       {Broken(End::Other, false, QOR_E_WS_NOT_CONFIGURED)},
       2,
       10000,
       0,
       QOR_E_WS_NOT_CONFIGURED,
       1,
       {}},
      // Total time: attempts of 300 ms within 1 s. After the first (300 ms)
      // and its wait (200 ms), the second ends at 800 ms: a wait of 400 ms
      // would pass the total.
      {"attempts use up the total",
       std::vector<Reply>(3, Status(503)),
       2,
       1000,
       300,
       QOR_E_WS_HTTP_STATUS(503),
       2,
       {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    traced.clear();
    FakeTime time;
    auto scripted = std::make_shared<QORScriptedTransport>();
    for (const Reply& r : c.replies) scripted->Push(r);
    scripted->SetDefault("{}");
    if (c.attemptMs > 0) {
      // The handler replaces the queue: replay it with the attempt's time.
      auto queue = std::make_shared<std::vector<Reply>>(c.replies);
      scripted->SetHandler([&time, &c, queue](const QORWebRequest&) {
        time.now += std::chrono::milliseconds(c.attemptMs);
        if (queue->empty()) return Ok();
        Reply r = queue->front();
        queue->erase(queue->begin());
        return r;
      });
    }
    QORCfgWebServices::SetTransport(std::make_shared<QORRetryTransport>(scripted, c.retries, c.totalMs, time.Clock()));
    QORUnicodeString answer;
    EXPECT_EQ(QORCfgWebServices::CallWebService("GET", "/x", "", answer), c.expected);
    EXPECT_EQ(answer.Std(), c.expected == S_OK ? "{}" : "");
    EXPECT_EQ(scripted->RequestCount(), c.attempts);
    EXPECT_EQ(time.waits, c.waits);
    EXPECT_EQ(traced.size(), c.waits.size());
    if (c.expected == S_OK) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // One log line for the call, naming the attempts; the record says so too.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("GET /x: ", 0), 0u) << log[0];
    const bool named = log[0].find("(attempt " + std::to_string(c.attempts) + ")") != std::string::npos;
    EXPECT_EQ(named, c.attempts > 1) << log[0];
    EXPECT_EQ(QORCfgWebServices::LastFailure().attempts, static_cast<int>(c.attempts));
  }
}

// Each attempt is bounded by the time left of the call, and a call whose time
// is up sends nothing more.
TEST_F(WebRetryTest, EachAttemptGetsTheTimeLeft) {
  FakeTime time;
  auto scripted = std::make_shared<QORScriptedTransport>();
  scripted->SetHandler([&time](const QORWebRequest&) {
    time.now += std::chrono::milliseconds(250);
    return Broken(End::Refused, false);
  });
  QORRetryClock clock = time.Clock();
  clock.draw = [](long long) { return 100; };
  QORCfgWebServices::SetTransport(std::make_shared<QORRetryTransport>(scripted, 10, 1000, clock));
  QORUnicodeString answer;
  EXPECT_EQ(QORCfgWebServices::CallWebService("POST", "/y", "{}", answer), QOR_E_WS_TRANSPORT);
  // 0: 1000 left; 350: 650; 700: 300; at 950 a wait of 100 would pass the end.
  EXPECT_EQ(scripted->TimeLimits(), (std::vector<long long>{1000, 650, 300}));
  EXPECT_EQ(time.waits, (std::vector<long long>{100, 100}));
  const QORWebFailure failure = QORCfgWebServices::LastFailure();
  EXPECT_EQ(failure.kind, QORWebFailure::Kind::Transport);
  EXPECT_EQ(failure.attempts, 3);
}

// A scope's deadline bounds the call and its attempts; a cancellation during
// a wait ends the call there, and one before the call sends nothing. No log
// line for a cancelled call, only its record.
TEST_F(WebRetryTest, CallScopesBoundAndCancelTheRetries) {
  FakeTime time;
  auto scripted = std::make_shared<QORScriptedTransport>();
  scripted->SetHandler([](const QORWebRequest&) { return Status(503); });
  QORWebCancelToken token;
  QORRetryClock clock = time.Clock();
  clock.sleep = [&time, &token](std::chrono::milliseconds wait) {
    time.waits.push_back(wait.count());
    token.Cancel();
  };
  QORCfgWebServices::SetTransport(std::make_shared<QORRetryTransport>(scripted, 5, 10000, clock));
  QORUnicodeString answer;
  {
    QORWebCallScope::Options o;
    o.cancel = token;
    QORWebCallScope scope(o);
    EXPECT_EQ(QORCfgWebServices::CallWebService("GET", "/x", "", answer), QOR_E_WS_CANCELLED);
    EXPECT_EQ(scripted->RequestCount(), 1u);
    EXPECT_EQ(time.waits.size(), 1u);
    QORWebFailure f = QORCfgWebServices::LastFailure();
    EXPECT_TRUE(f.cancelled);
    EXPECT_EQ(f.cancelPhase, QORWebFailure::Phase::RetryWait);
    EXPECT_EQ(f.attempts, 1);
    // Cancelled before the call: nothing is sent.
    EXPECT_EQ(QORCfgWebServices::CallWebService("GET", "/x", "", answer), QOR_E_WS_CANCELLED);
    EXPECT_EQ(scripted->RequestCount(), 1u);
    EXPECT_EQ(QORCfgWebServices::LastFailure().cancelPhase, QORWebFailure::Phase::BeforeSend);
    EXPECT_TRUE(log.empty());
  }
  // A deadline 3 s away narrows the transport's 10 s.
  scripted->SetHandler([](const QORWebRequest&) { return Ok(); });
  QORWebCallScope scope(std::chrono::seconds(3));
  EXPECT_EQ(QORCfgWebServices::CallWebService("GET", "/x", "", answer), S_OK);
  ASSERT_EQ(scripted->TimeLimits().size(), 2u);
  EXPECT_LE(scripted->TimeLimits()[1], 3000);
  EXPECT_GT(scripted->TimeLimits()[1], 2000);
}

// A body handed over is sent without a copy, and a retried attempt sends the
// same bytes again; a body lent keeps its text.
TEST_F(WebRetryTest, BodyHandedOverIsSentAsItIsOnEveryAttempt) {
  FakeTime time;
  auto scripted = std::make_shared<QORScriptedTransport>();
  const char* seen = nullptr;
  QORScriptedTransport* counted = scripted.get();
  scripted->SetHandler([&seen, counted](const QORWebRequest& request) {
    seen = request.body.data();
    return counted->RequestCount() == 1 ? Status(503) : Ok();  // the first attempt is retried
  });
  QORCfgWebServices::SetTransport(std::make_shared<QORRetryTransport>(scripted, 2, 10000, time.Clock()));
  const std::string text = "{\"version\":\"2.0\",\"pidList\":[" + std::string(200, 'x') + "]}";
  QORUnicodeString body(text), answer;
  const char* buffer = body.Std().data();
  EXPECT_EQ(QORCfgWebServices::CallWebService("POST", "/p", std::move(body), answer), S_OK);
  EXPECT_EQ(seen, buffer);
  EXPECT_TRUE(body.IsEmpty());
  const QORUnicodeString lent(text);
  EXPECT_EQ(QORCfgWebServices::CallWebService("POST", "/p", lent, answer), S_OK);
  EXPECT_EQ(lent, text.c_str());
  const std::vector<QORWebRequest> sent = scripted->Requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const QORWebRequest& request : sent) EXPECT_EQ(request.body, text);
  QORCfgWebServices::SetTransport(nullptr);
}

}  // namespace
