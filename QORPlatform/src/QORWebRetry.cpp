// Retry as a decorator over the transport seam. It sees only what an attempt
// reports (QORWebAttempt) and spends time only through its clock.
#include "QORWebRetry.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "QORWebCallScope.h"
#include "QORWebInternal.h"

namespace {
using End = QORWebAttempt::End;
using Ms = std::chrono::milliseconds;

// Backoff between attempts: the first wait is drawn from [0, kBackoffBase],
// each later one from a range twice as long, up to kBackoffCap.
constexpr long kBackoffBaseMs = 200;
constexpr long kBackoffCapMs = 5000;

// Whether the request can be sent again: it was not served (refused, or the
// connection failed before any byte of the answer), or the server asked for
// another try. Every request of the client's services is a read-only query,
// so sending one again changes nothing on the server, whatever its method.
bool Transient(const QORWebAttempt& a) {
  switch (a.end) {
    case End::Answered:
      return a.status == 429 || a.status == 502 || a.status == 503 || a.status == 504;
    case End::Refused:
      return true;
    case End::ConnectTimedOut:
    case End::Reset:
      return !a.answerBegan;
    case End::Other:
      return false;
  }
  return false;
}

// Retry-After in milliseconds from `now`: delay-seconds or an HTTP date; -1
// when absent or unreadable.
long long RetryAfterMs(const std::string& text, time_t now) {
  if (text.empty()) return -1;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 9) return qorweb::kMaxTimeoutMs;  // longer than any timeout
    return std::stoll(text) * 1000;
  }
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return -1;
  return when <= now ? 0 : static_cast<long long>(when - now) * 1000;
}
}  // namespace

QORRetryClock QORRetryClock::System() {
  QORRetryClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  // A cancellation of the calling thread's scope ends the wait at once.
  c.sleep = [](Ms wait) { QORWebCallScope::Wait(wait); };
  c.wallTime = [] { return std::time(nullptr); };
  c.draw = [](long long range) {
    thread_local std::minstd_rand random(std::random_device{}());
    return std::uniform_int_distribution<long long>(0, range)(random);
  };
  return c;
}

QORRetryTransport::QORRetryTransport(std::shared_ptr<QORWebTransport> inner, int retries, long long totalTimeoutMs,
                                     QORRetryClock clock)
    : _inner(std::move(inner)), _retries(retries), _totalTimeoutMs(totalTimeoutMs), _clock(std::move(clock)) {}

HRESULT QORRetryTransport::Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) {
  const long long total =
      attempt.timeLimitMs > 0 ? std::min<long long>(attempt.timeLimitMs, _totalTimeoutMs) : _totalTimeoutMs;
  const auto deadline = _clock.now() + Ms(total);
  auto msLeft = [&] { return std::chrono::duration_cast<Ms>(deadline - _clock.now()).count(); };
  for (int n = 0;; ++n) {
    const long long leftMs = msLeft();
    const std::string where = attempt.failure.where;
    std::string authorization = std::move(attempt.authorization);
    attempt = QORWebAttempt();
    attempt.timeLimitMs = leftMs;
    attempt.authorization = std::move(authorization);
    HRESULT hr = QOR_E_WS_TIMEOUT;
    if (leftMs > 0) {
      hr = _inner->Attempt(request, answer, attempt);
    } else {
      answer.clear();
      attempt.reason = "timed out before the request was sent";
      attempt.failure = qorweb::FailureOf(QORWebFailure::Kind::Timeout, "the time for the call ran out");
      attempt.failure.where = where;
      attempt.failure.timeoutMs = static_cast<long>(_totalTimeoutMs);
      attempt.failure.detail = QORWebFailure::Detail::TotalTime;
    }
    if (QOR_SUCCEEDED(hr)) return hr;
    if (Transient(attempt) && n < _retries && !QORWebCallScope::CancelRequested()) {
      // A wait that would use up the time left ends the retries.
      const long long waitMs = WaitBefore(n, attempt);
      if (waitMs < msLeft()) {
        qorweb::TraceRetry(request, n + 1, _retries, attempt.reason, waitMs);
        _clock.sleep(Ms(waitMs));
        if (QORWebCallScope::CancelRequested()) {
          hr = qorweb::Cancelled(attempt, QORWebFailure::Phase::RetryWait);
          attempt.failure.attempts = n + 1;
          return hr;
        }
        continue;
      }
    }
    if (n > 0) attempt.reason += " (attempt " + std::to_string(n + 1) + ")";
    attempt.failure.attempts = n + 1;
    return hr;
  }
}

// The server's wish when it gave one, else exponential backoff with full
// jitter.
long long QORRetryTransport::WaitBefore(int retry, const QORWebAttempt& failed) const {
  const long long asked = RetryAfterMs(failed.retryAfter, _clock.wallTime());
  if (asked >= 0) return asked;
  const long long range = std::min<long long>(kBackoffCapMs, kBackoffBaseMs << std::min(retry, 20));
  return _clock.draw(range);
}
