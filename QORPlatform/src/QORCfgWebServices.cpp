// The web-service layer's entry points: the current transport, each thread's
// answer buffer and failure record, and the one log line of a failed call.
// Settings are in QORWebSettings.cpp, the libcurl transport in
// QORWebCurlTransport.cpp, retry in QORWebRetry.cpp, the log in QORWebLog.cpp.
#include "QORCfgWebServices.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "QORCfgInfraServices.h"
#include "QORFaultPoint.h"
#include "QORWebInternal.h"
#include "QORWebRetry.h"
#include "QORWebScope.h"

QORWebTransport::~QORWebTransport() = default;

std::shared_ptr<QORWebTransport> QORMakeHttpTransport(const QORWebSettings& settings) {
  // Settings that cannot work send nothing and so retry nothing; their total
  // time may be anything, so it bounds nothing either.
  const bool usable = qorweb::SettingsProblem(settings).empty();
  std::shared_ptr<QORWebTransport> transport =
      std::make_shared<QORRetryTransport>(qorweb::MakeCurlTransport(settings), usable ? settings.retries : 0,
                                          usable ? settings.totalTimeoutMs : qorweb::kMaxTimeoutMs);
  // Nor do they ask a credential provider.
  if (usable && settings.credentials)
    transport = qorweb::WithCredentials(std::move(transport), settings.credentials, settings.totalTimeoutMs);
  return transport;
}

namespace {
using qorweb::kAnswerPadding;
using qorweb::kMaxKeptAnswer;

// ---------------------------------------------------------------------------
// Each thread's answer buffer, kept between calls.

struct SpareBuffer {
  std::string text;
  ~SpareBuffer();
};
thread_local bool tSpareGone = false;  // trivially destructible: readable during thread exit
thread_local SpareBuffer tSpare;
SpareBuffer::~SpareBuffer() { tSpareGone = true; }

std::atomic<bool> gKeepAnswers{true};

// Gives `answer` the kept buffer when it holds more room.
void TakeSpare(std::string& answer) {
  answer.clear();
  if (tSpareGone || tSpare.text.capacity() <= answer.capacity()) return;
  answer.swap(tSpare.text);
  tSpare.text.clear();
}

// Keeps the memory of `answer` for the next call when it is larger than what
// the thread keeps and within the bound; `answer` is left empty.
void KeepSpare(std::string& answer) {
  const size_t capacity = answer.capacity();
  if (!tSpareGone && gKeepAnswers.load(std::memory_order_relaxed) && capacity <= kMaxKeptAnswer &&
      capacity > tSpare.text.capacity()) {
    answer.clear();
    answer.swap(tSpare.text);
  }
  std::string().swap(answer);
}

// ---------------------------------------------------------------------------
// The current transport.

std::mutex g_transportMutex;
std::shared_ptr<QORWebTransport> g_transport;

std::shared_ptr<QORWebTransport> CurrentTransport() {
  {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    if (g_transport) return g_transport;
  }
  // Built outside the lock: reading the environment may write to the log.
  std::shared_ptr<QORWebTransport> made = QORMakeHttpTransport(QORWebSettings::FromEnvironment());
  std::lock_guard<std::mutex> lock(g_transportMutex);
  if (!g_transport) g_transport = std::move(made);
  return g_transport;
}

thread_local QORWebFailure tLastFailure;

// Turns the call's final attempt into its one log line and the thread's
// failure record: empty after a success; the kind from the result when the
// transport did not describe its failure, one attempt when it did not count.
HRESULT NoteResult(const QORWebRequest& request, HRESULT hr, QORWebAttempt& attempt) {
  if (QOR_SUCCEEDED(hr)) {
    tLastFailure = QORWebFailure();
    return hr;
  }
  // A cancellation is the host's own doing: no log line.
  if (!attempt.reason.empty() && !attempt.failure.cancelled) qorweb::LogFailure(request, attempt.reason);
  QORWebFailure& failure = attempt.failure;
  if (failure.kind == QORWebFailure::Kind::None) {
    const int attempts = failure.attempts;
    failure = qorweb::FailureFromResult(hr);
    failure.attempts = attempts;
  }
  if (failure.attempts == 0) failure.attempts = 1;
  tLastFailure = std::move(failure);
  return hr;
}
}  // namespace

QORWebFailure qorweb::FailureFromResult(HRESULT hr) {
  using Kind = QORWebFailure::Kind;
  QORWebFailure f;
  f.attempts = 1;
  const uint32_t code = static_cast<uint32_t>(hr);
  if (hr == QOR_E_WS_NOT_CONFIGURED) {
    f.kind = Kind::NotConfigured;
  } else if (hr == QOR_E_WS_TIMEOUT) {
    f.kind = Kind::Timeout;
  } else if (hr == QOR_E_WS_TOO_LARGE) {
    f.kind = Kind::TooLarge;
    f.detail = QORWebFailure::Detail::TooLarge;
  } else if (hr == QOR_E_WS_NO_CREDENTIAL) {
    f.kind = Kind::Credential;
  } else if (hr == QOR_E_WS_CANCELLED) {
    f.kind = Kind::Transport;
    f.cancelled = true;
  } else if ((code & 0xFFFF0000u) == static_cast<uint32_t>(QOR_E_WS_HTTP_STATUS_BASE)) {
    f.kind = Kind::Http;
    f.detail = QORWebFailure::Detail::HttpStatus;
    f.httpStatus = static_cast<long>(code & 0xFFFFu);
  } else {
    f.kind = Kind::Transport;
  }
  return f;
}

HRESULT QORCfgWebServices::CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                          const QORUnicodeString& body, QORUnicodeString& out_answer) {
  QORUnicodeString copy(body);
  return CallWebService(method, path, std::move(copy), out_answer);
}

HRESULT QORCfgWebServices::CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                          QORUnicodeString&& body, QORUnicodeString& out_answer) {
  // Taken first, so that `body` is left empty however the call ends.
  QORWebRequest request{std::string(method.View()), std::string(path.View()), std::move(body.Std())};
  body = QORUnicodeString();
  HRESULT hr;
  QORWebAttempt attempt;
  if (qorfault::Hit(QORPlatformOp::CallWebService, hr)) return NoteResult(request, hr, attempt);
  std::string& answer = out_answer.Std();
  // The calling thread's scopes: a cancelled one sends nothing, a passed
  // deadline neither; otherwise the time left bounds the call.
  if (QORWebCallScope::CancelRequested()) {
    answer.clear();
    return NoteResult(request, qorweb::Cancelled(attempt, QORWebFailure::Phase::BeforeSend), attempt);
  }
  const long long leftMs = QORWebCallScope::MillisecondsLeft();
  if (leftMs == 0) {
    answer.clear();
    attempt.reason = "the call's deadline passed before the request was sent";
    attempt.failure = qorweb::FailureOf(QORWebFailure::Kind::Timeout, "the time for the call ran out");
    return NoteResult(request, QOR_E_WS_TIMEOUT, attempt);
  }
  attempt.timeLimitMs = leftMs > 0 ? leftMs : 0;
  std::shared_ptr<QORWebTransport> transport = qorweb::ScopeTransport();
  if (!transport) transport = CurrentTransport();
  TakeSpare(answer);
  hr = transport->Attempt(request, answer, attempt);
  if (QOR_SUCCEEDED(hr) && answer.capacity() < answer.size() + kAnswerPadding)
    answer.reserve(answer.size() + kAnswerPadding);
  return NoteResult(request, hr, attempt);
}

void QORCfgWebServices::ReleaseAnswer(QORUnicodeString& answer) { KeepSpare(answer.Std()); }

void QORCfgWebServices::KeepAnswerBuffers(bool keep) {
  gKeepAnswers.store(keep, std::memory_order_relaxed);
  if (!keep && !tSpareGone) std::string().swap(tSpare.text);
}

HRESULT QORCfgWebServices::BuildJsonList(const QORListValQORPLMID& ids, std::vector<QORUnicodeString>& out_pids) {
  HRESULT faultResult = S_OK;
  int keep = -1;
  const bool fault = qorfault::Hit(QORPlatformOp::BuildJsonList, faultResult, &keep);
  if (fault && keep < 0) return faultResult;
  const size_t start = out_pids.size();
  out_pids.reserve(start + static_cast<size_t>(ids.Size()));
  for (const QORPLMID& id : ids) {
    QORUnicodeString pid;
    HRESULT hr = QORCfgBasicInfraServices::GetPhysicalID(id, pid);
    if (QOR_FAILED(hr)) return hr;
    out_pids.push_back(std::move(pid));
  }
  if (!fault) return S_OK;
  if (out_pids.size() - start > static_cast<size_t>(keep)) out_pids.resize(start + static_cast<size_t>(keep));
  return faultResult;
}

void QORCfgWebServices::SetTransport(std::shared_ptr<QORWebTransport> transport) {
  std::lock_guard<std::mutex> lock(g_transportMutex);
  g_transport = std::move(transport);
}

std::shared_ptr<QORWebTransport> QORCfgWebServices::GetTransport() { return CurrentTransport(); }

QORWebFailure QORCfgWebServices::LastFailure() { return tLastFailure; }
