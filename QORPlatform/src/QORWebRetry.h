// Retry as a decorator over the transport seam. Internal to the stand-in
// platform (not exported); the test-support library builds the same unit so
// that tests can run the policy with their own clock.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

#include "QORWebTransport.h"

// The time the retry policy reads and spends; tests replace it.
struct QORRetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<time_t()> wallTime;          // for HTTP dates in Retry-After
  std::function<long long(long long)> draw;  // uniform in [0, range]: the backoff's jitter
  static QORRetryClock System();
};

// After a transient failure (a connection refused, reset or timed out before
// any byte of the answer, the statuses 429, 502, 503 and 504) the request is
// sent again, at most `retries` times, after the server's Retry-After or an
// exponential backoff with full jitter; no wait passes `totalTimeoutMs`,
// which also bounds every attempt. It writes a trace line per retry and
// reports the last attempt, with the number of attempts made.
class QORRetryTransport : public QORWebTransport {
 public:
  QORRetryTransport(std::shared_ptr<QORWebTransport> inner, int retries, long long totalTimeoutMs,
                    QORRetryClock clock = QORRetryClock::System());
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override;

 private:
  long long WaitBefore(int retry, const QORWebAttempt& failed) const;

  const std::shared_ptr<QORWebTransport> _inner;
  const int _retries;
  const long long _totalTimeoutMs;
  const QORRetryClock _clock;
};
