/// \file
/// Web-service layer of the stand-in platform.
///
/// CallWebService hands each request to the current transport. The default
/// transport speaks HTTP(S) through libcurl, configured from the environment
/// (see QORWebSettings::FromEnvironment); a host may replace the settings or
/// the whole transport, and tests install a scripted transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// One request as a transport receives it.
struct QORWebRequest {
  std::string method;  ///< "GET", "POST"...
  std::string path;    ///< appended to the base URL
  std::string body;    ///< sent as is; empty for none
};

/// What the calling thread's last failed call saw, for telling a user the
/// cause in their words.
struct QORWebFailure {
  /// What failed.
  enum class Kind {
    None,           ///< nothing: the last call succeeded
    NotConfigured,  ///< no server, or a setting that cannot work
    Connect,        ///< no connection could be made
    Timeout,        ///< no complete answer in time
    Http,           ///< a status outside 2xx
    TooLarge,       ///< an answer beyond the limit
    Transport       ///< any other transport failure
  };
  Kind kind = Kind::None;  ///< what failed
  long httpStatus = 0;     ///< Http: the status
  /// The status's reason phrase, or the transport's reason in words; never a
  /// secret.
  std::string reason;
  /// "host:port" for Connect and Timeout; the URL without its query (nor any
  /// user information) for Http.
  std::string where;
  int attempts = 0;    ///< attempts made, retries included
  long timeoutMs = 0;  ///< Timeout: the limit that passed
};

/// What one attempt at a request saw, as a transport reports it to the layers
/// above it (the retry policy, the log): facts, not decisions.
struct QORWebAttempt {
  /// In: the most time this attempt may take; 0 for the transport's own limit.
  long long timeLimitMs = 0;
  /// How the exchange ended.
  enum class End {
    Answered,         ///< a whole answer with its status arrived (any status)
    Refused,          ///< the connection was refused
    ConnectTimedOut,  ///< no connection was established in time
    Reset,            ///< the connection failed while sending or before the answer ended
    Other             ///< anything else: not configured, a cut body, a bad encoding...
  };
  End end = End::Other;      ///< how the attempt ended
  long status = 0;           ///< the answer's HTTP status; 0 when none arrived
  std::string retryAfter;    ///< the answer's Retry-After value as sent (cut short), "" when none
  bool answerBegan = false;  ///< any byte of the answer (its header included) arrived
  std::string reason;        ///< why it failed, for the log (never a secret); "" on success
  QORWebFailure failure;     ///< for the caller, when it failed (attempts left at 0)
};

/// How a request reaches a server. Implementations must be safe to call from
/// several threads at once.
class QOR_PLATFORM_API QORWebTransport {
 public:
  virtual ~QORWebTransport();
  /// Sends the request; on success (non-negative) `answer` holds the answer
  /// body. A negative result is one of the QOR_E_WS_* codes.
  virtual HRESULT Send(const QORWebRequest& request, std::string& answer) = 0;
  /// One attempt, reporting what it saw in `attempt`. The default calls Send
  /// and reports its result only (End::Answered on success, End::Other
  /// otherwise).
  virtual HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt);
};

/// Settings of the HTTP transport.
struct QOR_PLATFORM_API QORWebSettings {
  /// Base URL that request paths are appended to, e.g. https://host:443/app
  /// (QOR_WS_BASE_URL).
  std::string baseUrl;
  /// Value of the Authorization header, e.g. "Bearer ..." (QOR_WS_AUTHORIZATION,
  /// or the first line of the file named by QOR_WS_AUTHORIZATION_FILE). Never
  /// traced, logged or shown.
  std::string authorization;
  /// CA bundle file for TLS verification; empty for the system's
  /// (QOR_WS_CA_BUNDLE). Peer and host verification are always on. A path
  /// that exists and is not a regular file (a directory, a FIFO, a device)
  /// is a setting that cannot work: QOR_E_WS_NOT_CONFIGURED.
  std::string caBundle;
  long connectTimeoutMs = 10000;  ///< QOR_WS_CONNECT_TIMEOUT_MS
  long totalTimeoutMs = 120000;   ///< QOR_WS_TIMEOUT_MS
  /// A transfer slower than 1 byte/s for this long is abandoned
  /// (QOR_WS_STALL_TIMEOUT_S).
  long stallTimeoutS = 30;
  /// Largest accepted answer body, counted after decoding
  /// (QOR_WS_MAX_ANSWER_BYTES).
  size_t maxAnswerBytes = size_t(256) << 20;
  /// Asks for compressed answers with every encoding libcurl decodes
  /// (QOR_WS_COMPRESSION).
  bool compression = true;
  /// Extra attempts after a transient failure: a connection refused, reset
  /// before any byte of the answer or timed out while connecting, and the
  /// statuses 429, 502, 503 and 504 (QOR_WS_RETRIES). The waits (exponential
  /// backoff with full jitter, or the server's Retry-After) never pass the
  /// total timeout.
  int retries = 2;
  /// Called on the transferring thread while an answer arrives: bytes of the
  /// answer body received so far and the total when the server announced it
  /// (0 when unknown), both as they travel (before decoding). Empty for none.
  std::function<void(uint64_t received, uint64_t total)> progress;
  /// Why these settings cannot be used, naming the setting (never a
  /// credential's value); empty when they can. Every request through a
  /// transport made from them fails with QOR_E_WS_NOT_CONFIGURED.
  std::string invalid;

  /// The settings of the QOR_WS_* variables, the defaults for those unset;
  /// `invalid` names the first one that cannot be used.
  static QORWebSettings FromEnvironment();
};

/// The HTTP transport of the settings: the libcurl transport (one reused
/// connection handle per thread) under the retry policy.
QOR_PLATFORM_API std::shared_ptr<QORWebTransport> QORMakeHttpTransport(const QORWebSettings& settings);

/// The time the retry policy reads and spends; tests replace it.
struct QOR_PLATFORM_API QORRetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;  ///< the current time
  std::function<void(std::chrono::milliseconds)> sleep;        ///< waits this long
  std::function<time_t()> wallTime;                            ///< for HTTP dates in Retry-After
  std::function<long long(long long)> draw;                    ///< uniform in [0, range]: the backoff's jitter
  static QORRetryClock System();                               ///< The system's clock, sleep and random draw.
};

/// Retry as a decorator over any transport: after a transient failure (a
/// connection refused, reset or timed out before any byte of the answer, the
/// statuses 429, 502, 503 and 504) the request is sent again, at most
/// `retries` times, after the server's Retry-After or an exponential backoff
/// with full jitter; no wait passes `totalTimeoutMs`, which also bounds every
/// attempt. It writes the one log line of a failed call and a trace line per
/// retry, and records the calling thread's failure.
class QOR_PLATFORM_API QORRetryTransport : public QORWebTransport {
 public:
  /// Retries the requests sent through \a inner at most \a retries times,
  /// within \a totalTimeoutMs in all, timed by \a clock.
  QORRetryTransport(std::shared_ptr<QORWebTransport> inner, int retries, long totalTimeoutMs,
                    QORRetryClock clock = QORRetryClock::System());
  HRESULT Send(const QORWebRequest& request, std::string& answer) override;
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override;

 private:
  long long WaitBefore(int retry, const QORWebAttempt& failed) const;

  const std::shared_ptr<QORWebTransport> _inner;
  const int _retries;
  const long _totalTimeoutMs;
  const QORRetryClock _clock;
};

/// The web-service layer: the call every operation makes, the current
/// transport and the calling thread's failure record.
class QOR_PLATFORM_API QORCfgWebServices {
 public:
  /// Sends the request through the current transport. The first call without
  /// an installed transport makes the HTTP transport from the environment.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                const QORUnicodeString& body, QORUnicodeString& out_answer);
  /// The same, the request taking the body's memory instead of a copy of it;
  /// `body` is left empty.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path, QORUnicodeString&& body,
                                QORUnicodeString& out_answer);
  /// Gives the memory of an answer the caller is done with back to the calling
  /// thread, which receives its next answer into it (one buffer per thread, up
  /// to 64 MiB); `answer` is left empty.
  static void ReleaseAnswer(QORUnicodeString& answer);
  /// Whether released answers are kept for the next call (the default). A
  /// process that makes one call, such as a command-line tool, turns it off so
  /// that an answer's memory is returned as soon as it is parsed.
  static void KeepAnswerBuffers(bool keep);
  /// One physical-id text per identifier of the list, in list order.
  static HRESULT BuildJsonList(const QORListValQORPLMID& ids, std::vector<QORUnicodeString>& out_pids);

  /// Installs the transport used from now on; null restores the default.
  static void SetTransport(std::shared_ptr<QORWebTransport> transport);
  static std::shared_ptr<QORWebTransport> GetTransport();  ///< The current transport.

  /// What the calling thread's last CallWebService saw when it failed;
  /// Kind::None after a call that succeeded. The HTTP transport describes its
  /// failures itself; for any other transport the kind follows the result.
  static QORWebFailure LastFailure();
  /// Records the calling thread's failure (transports call it as they fail).
  static void NoteFailure(const QORWebFailure& failure);
};

/// A transport for tests, fuzzing and benchmarks: records every request and
/// answers from a script of queued replies (or a fixed default reply).
class QOR_PLATFORM_API QORScriptedTransport : public QORWebTransport {
 public:
  /// One scripted reply: the result and answer text a request gets.
  struct Reply {
    HRESULT result = S_OK;  ///< what Send returns
    std::string answer;     ///< the answer text
    /// What the attempt reports to a decorator (see QORWebAttempt).
    QORWebAttempt::End end = QORWebAttempt::End::Answered;
    long status = 0;           ///< the HTTP status reported, 0 for none
    std::string retryAfter{};  ///< the Retry-After value reported
    bool answerBegan = false;  ///< whether any answer byte is reported
  };
  HRESULT Send(const QORWebRequest& request, std::string& answer) override;
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override;

  /// Queues a reply for the next request.
  ///@{
  void Push(const std::string& answer, HRESULT result = S_OK);
  void Push(Reply reply);
  ///@}
  /// The reply given when the queue is empty (default: S_OK and "").
  void SetDefault(const std::string& answer, HRESULT result = S_OK);
  /// Called for every request instead of the queue when set.
  void SetHandler(std::function<Reply(const QORWebRequest&)> handler);
  std::vector<QORWebRequest> Requests() const;  ///< The requests received, in order.
  /// The time limit each attempt was given, in request order.
  std::vector<long long> TimeLimits() const;
  size_t RequestCount() const;  ///< The number of requests received.
  void ClearRequests();         ///< Forgets the requests and time limits recorded.

 private:
  mutable std::mutex _mutex;
  std::deque<Reply> _queue;
  Reply _default;
  std::function<Reply(const QORWebRequest&)> _handler;
  std::vector<QORWebRequest> _requests;
  std::vector<long long> _timeLimits;
};
