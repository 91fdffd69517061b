// The credential layer: a decorator over the transport seam, above the retry
// policy. It asks the host's provider for the Authorization value before a
// call's first request and again after a 401, once per refusal however many
// threads met it, and sends the call down with that value in the attempt.
// The call's total time bounds the provider and both passes through the
// layer below; each pass keeps the retry policy and its trace lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "QORWebCallScope.h"
#include "QORWebInternal.h"
#include "QORWebScope.h"
#include "QORWebTransport.h"

// What the copies of one QORWebCredentials share: the provider, and the
// outcome of its last call under the lock.
struct QORWebCredentials::State {
  explicit State(Provider p) : provider(std::move(p)) {}
  const Provider provider;
  std::mutex mutex;
  std::condition_variable ended;  // a call of the provider ended, or a scope was cancelled
  bool asking = false;            // a thread is calling the provider
  uint64_t round = 0;             // calls of the provider ended so far
  bool held = false;              // `value` is the last call's, and no refusal dropped it
  std::string value;
  std::string failure;  // why the last call gave no value
};

QORWebCredentials::QORWebCredentials() = default;

QORWebCredentials::QORWebCredentials(Provider provider)
    : _state(provider ? std::make_shared<State>(std::move(provider)) : nullptr) {}

QORWebCredentials::operator bool() const { return _state != nullptr; }

namespace {
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using State = QORWebCredentials::State;

// Longest part of a provider's words that a log line and a failure record
// quote.
constexpr size_t kMaxWords = 300;

// The provider's words as a log line may carry them: control characters
// become blanks, and a long text is cut short.
std::string Words(const std::string& text) {
  std::string out = text.substr(0, kMaxWords);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (text.size() > kMaxWords) out += "...";
  return out;
}

// Why a value the provider gave cannot be sent, or null.
const char* ValueProblem(const std::string& value) {
  if (value.empty()) return "the credential provider gave an empty value";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return "the credential provider gave a value with a control character";
  }
  return nullptr;
}

long long MsLeft(Clock::time_point deadline) { return std::chrono::duration_cast<Ms>(deadline - Clock::now()).count(); }

HRESULT NoCredential(QORWebAttempt& attempt, const std::string& words) {
  attempt.end = QORWebAttempt::End::Other;
  attempt.reason = "no credential: " + words;
  attempt.failure = qorweb::FailureOf(QORWebFailure::Kind::Credential, words);
  return QOR_E_WS_NO_CREDENTIAL;
}

HRESULT TimedOut(QORWebAttempt& attempt, const char* reason, long long totalMs) {
  attempt.end = QORWebAttempt::End::Other;
  attempt.reason = reason;
  attempt.failure = qorweb::FailureOf(QORWebFailure::Kind::Timeout, "the time for the call ran out");
  attempt.failure.timeoutMs = static_cast<long>(totalMs);
  attempt.failure.detail = QORWebFailure::Detail::TotalTime;
  return QOR_E_WS_TIMEOUT;
}

// Whether the server refused the request's credential.
bool Refused(HRESULT hr, const QORWebAttempt& attempt) {
  return hr == QOR_E_WS_HTTP_STATUS(401) && attempt.end == QORWebAttempt::End::Answered;
}

// Calls the provider; "" with the value, or why there is none. Nothing it
// throws goes further, and what it threw is not quoted: only its returned
// words are promised free of secrets.
std::string Ask(const State& s, bool refresh, long long msLeft, std::string& value) {
  QORWebCredentialQuery query;
  query.refresh = refresh;
  query.timeLimitMs = msLeft;
  std::string words;
  try {
    words = s.provider(query, value);
  } catch (...) {
    return "the credential provider failed with an exception";
  }
  if (!words.empty()) return Words(words);
  if (const char* problem = ValueProblem(value)) return problem;
  return std::string();
}

class QORCredentialTransport : public QORWebTransport {
 public:
  QORCredentialTransport(std::shared_ptr<QORWebTransport> inner, QORWebCredentials credentials,
                         long long totalTimeoutMs)
      : _inner(std::move(inner)), _credentials(std::move(credentials)), _totalTimeoutMs(totalTimeoutMs) {}

  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override {
    const long long total =
        attempt.timeLimitMs > 0 ? std::min<long long>(attempt.timeLimitMs, _totalTimeoutMs) : _totalTimeoutMs;
    const Clock::time_point deadline = Clock::now() + Ms(total);
    answer.clear();
    std::string value;
    uint64_t round = 0;
    HRESULT hr = Obtain(false, round, value, deadline, total, attempt);
    if (QOR_SUCCEEDED(hr)) hr = Send(request, value, answer, attempt, deadline, total);
    if (!Refused(hr, attempt)) return hr;

    // Refused: one new value, one more pass.
    const int attempts = std::max(1, attempt.failure.attempts);
    qorweb::TraceNote(request, "HTTP status 401; getting a new credential");
    hr = Obtain(true, round, value, deadline, total, attempt);
    if (QOR_SUCCEEDED(hr)) {
      hr = Send(request, value, answer, attempt, deadline, total);
      if (Refused(hr, attempt)) attempt.reason += "; the new credential was refused too";
    }
    if (QOR_FAILED(hr)) attempt.failure.attempts = attempts + std::max(0, attempt.failure.attempts);
    return hr;
  }

 private:
  // One pass through the layer below with `value`, within the time left.
  HRESULT Send(const QORWebRequest& request, const std::string& value, std::string& answer, QORWebAttempt& attempt,
               Clock::time_point deadline, long long total) {
    const long long left = MsLeft(deadline);
    attempt = QORWebAttempt();
    if (left <= 0) return TimedOut(attempt, "timed out before the request was sent", total);
    attempt.timeLimitMs = left;
    attempt.authorization = value;
    const HRESULT hr = _inner->Attempt(request, answer, attempt);
    attempt.authorization.clear();
    return hr;
  }

  // The value to send in `value`, with the round it came from in `round`.
  // A first value (`refresh` false) is the one held, or a new one; after a
  // refusal of the value of `round`, a value newer than it: another
  // thread's, or a new one. While the provider runs on another thread, the
  // call waits for its outcome and takes it.
  HRESULT Obtain(bool refresh, uint64_t& round, std::string& value, Clock::time_point deadline, long long total,
                 QORWebAttempt& attempt) {
    State& s = *_credentials.Shared();
    // A cancellation wakes the wait at once.
    const qorweb::CancelWaker waker([&s] {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(s.mutex);
    const uint64_t known = refresh ? round : s.round;
    for (;;) {
      if (QORWebCallScope::CancelRequested()) return qorweb::Cancelled(attempt, QORWebFailure::Phase::BeforeSend);
      if (!s.asking) break;
      if (s.ended.wait_until(lock, deadline) == std::cv_status::timeout && s.asking)
        return TimedOut(attempt, "timed out waiting for the credential provider", total);
    }
    if (s.round != known || (!refresh && s.held)) {
      if (!s.held) return NoCredential(attempt, s.failure);
      value = s.value;
      round = s.round;
      return S_OK;
    }
    const long long left = MsLeft(deadline);
    if (left <= 0) return TimedOut(attempt, "timed out before the credential provider was asked", total);

    // Asked outside the lock, so that a slow provider holds up only the
    // calls that need its value, each within its own time.
    s.asking = true;
    lock.unlock();
    std::string fresh, failure;
    struct Ended {
      State& s;
      std::unique_lock<std::mutex>& lock;
      ~Ended() {
        if (!lock.owns_lock()) lock.lock();
        s.asking = false;
        ++s.round;
        s.ended.notify_all();
      }
    };
    {
      const Ended ended{s, lock};
      failure = Ask(s, refresh, left, fresh);
      lock.lock();
      s.held = failure.empty();
      s.value.swap(fresh);
      if (!s.held) s.value.clear();
      s.failure = failure;
    }
    if (!s.held) return NoCredential(attempt, failure);
    value = s.value;
    round = s.round;
    return S_OK;
  }

  const std::shared_ptr<QORWebTransport> _inner;
  const QORWebCredentials _credentials;
  const long long _totalTimeoutMs;
};
}  // namespace

std::shared_ptr<QORWebTransport> qorweb::WithCredentials(std::shared_ptr<QORWebTransport> inner,
                                                         const QORWebCredentials& credentials,
                                                         long long totalTimeoutMs) {
  return std::make_shared<QORCredentialTransport>(std::move(inner), credentials, totalTimeoutMs);
}
