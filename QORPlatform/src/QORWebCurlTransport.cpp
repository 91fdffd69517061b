// The libcurl transport: one exchange per attempt on a fresh handle in the
// calling thread's connection share. It reports what it saw (QORWebAttempt)
// and leaves retrying, the log line and the failure record to the layers
// above it, which it never calls.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "QORVersion.h"
#include "QORWebCallScope.h"
#include "QORWebClientCertificate.h"
#include "QORWebCookies.h"
#include "QORWebDecoding.h"
#include "QORWebInternal.h"
#include "QORWebNegotiate.h"
#include "QORWebProxy.h"
#include "QORWebReceiver.h"
#include "QORWebScope.h"
#include "QORWebTransport.h"

namespace {
using qorweb::Failed;
using qorweb::kAnswerPadding;
using qorweb::kMaxKeptAnswer;
using qorweb::Receiver;
using Kind = QORWebFailure::Kind;

const char kUserAgent[] = "QORCfgNav/" QOR_VERSION_STRING;
// Smallest room an answer that grows as it arrives starts with.
constexpr size_t kMinGrowth = size_t(16) << 10;
// libcurl's receive buffer.
constexpr long kReceiveBufferBytes = 256L << 10;
// Longest wait for the sockets without looking again; a cancellation wakes
// it at once, so this only bounds the wait for libcurl's own timers.
constexpr int kPollMs = 1000;

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The calling thread's easy handle, made afresh for every attempt: libcurl
// 7.88 keeps a pointer to the previous transfer's last header, and an answer
// whose first header line is a folded one writes through it after it was
// freed. The thread's connections live in its share, so consecutive requests
// to one server still share a kept-alive connection. The thread's multi
// handle runs each transfer, so that a cancellation from another thread
// wakes its wait at once (curl_multi_wakeup). None is ever handed to another
// thread.
struct ThreadHandle {
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  qorweb::ThreadCookies cookies;  // what the share holds of a transport's cookies
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }
  CURLM* Multi() {
    if (!multi) multi = curl_multi_init();
    return multi;
  }
  CURL* Get() {
    if (!share && (share = curl_share_init()) != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    if (curl) curl_easy_cleanup(curl);
    curl = curl_easy_init();
    return curl;
  }
};
thread_local ThreadHandle t_handle;

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The capacity to grow an answer buffer to, for `need` bytes: doubling while
// small, then the whole limit's room at once. That room costs address space
// only (pages are taken as the answer fills them), and the copies of a
// growing buffer, which hold two buffers at once and whose freed memory the
// allocator may keep, stay below a tenth of the limit.
size_t GrownCapacity(size_t capacity, size_t need, size_t limitCapacity) {
  size_t next = std::max({need, kMinGrowth, capacity > limitCapacity / 2 ? limitCapacity : capacity * 2});
  if (next > limitCapacity / 20) next = limitCapacity;
  return std::max(next, need);
}

// Moves `out` into a fresh buffer of `capacity` bytes, advised onto huge
// pages before the bytes received so far are copied in: a large answer then
// fills 2 MiB pages, one fault each.
void GrowTo(std::string& out, size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  QORAdviseHugePages(grown.data(), grown.capacity());
  grown.append(out);
  out.swap(grown);
}

// Makes room for `need` bytes; false when memory ran out.
bool Reserve(std::string& out, size_t need, size_t limitCapacity) {
  if (out.capacity() >= need) return true;
  try {
    GrowTo(out, GrownCapacity(out.capacity(), need, limitCapacity));
    return true;
  } catch (const std::bad_alloc&) {
  }
  // No address space for the limit at once (a strict overcommit policy, a
  // huge limit): doubling.
  try {
    GrowTo(out, std::max(need, std::min(limitCapacity, out.capacity() * 2)));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Appends decoded bytes to the answer within its bound.
bool AppendBody(Receiver& rx, const char* data, size_t n) {
  std::string& out = *rx.out;
  if (n > rx.maxBytes - out.size()) {
    rx.tooLarge = true;
    return false;
  }
  // The padding stays free, so that the finished answer never needs a final
  // reallocation.
  if (!Reserve(out, out.size() + n + kAnswerPadding, rx.maxBytes + kAnswerPadding)) {
    rx.outOfMemory = true;
    return false;
  }
  out.append(data, n);
  return true;
}

// Keeps the first bytes of a failed status's body, decoded, for the failure
// record; a body that cannot be decoded keeps what was decoded, and the
// exchange goes on either way.
void KeepErrorBody(Receiver& rx, const char* data, size_t n) {
  if (rx.errorBodyDone) return;
  auto keep = [&rx](const char* d, size_t m) {
    rx.errorBody.append(d, std::min(m, qorweb::kMaxErrorBody - rx.errorBody.size()));
    rx.errorBodyDone = rx.errorBody.size() >= qorweb::kMaxErrorBody;
    return !rx.errorBodyDone;
  };
  if (!rx.encoded) {
    keep(data, n);
    return;
  }
  if (!qorweb::StartDecoding(rx) || !rx.decoding.Feed(data, n, keep)) rx.errorBodyDone = true;
  rx.decodeFailed = false;  // what matters is the status
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const size_t n = size * count;
  std::string& out = *rx.out;
  const size_t limitCapacity = rx.maxBytes + kAnswerPadding;
  if (!rx.started) {
    rx.started = true;
    long status = 0;
    curl_easy_getinfo(rx.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) rx.discard = true;
    curl_off_t length = -1;
    // A declared length is the decoded length only without an encoding.
    if (!rx.discard && !rx.encoded &&
        curl_easy_getinfo(rx.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      if (static_cast<unsigned long long>(length) > rx.maxBytes) {
        rx.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
      }
      const size_t want = static_cast<size_t>(length) + kAnswerPadding;
      if (out.capacity() < want && !Reserve(out, want, want)) {
        rx.outOfMemory = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else if (!rx.discard && out.capacity() > limitCapacity / 20 * 11 && out.capacity() < limitCapacity) {
      // A kept buffer this close to the limit would reach it by a copy that
      // holds both: an answer of unknown length starts afresh instead.
      std::string().swap(out);
    }
  }
  if (rx.discard) {
    if (n > rx.maxBytes - rx.discarded) return CURL_WRITEFUNC_ERROR;
    rx.discarded += n;
    KeepErrorBody(rx, data, n);
    return n;
  }
  if (!qorweb::StartDecoding(rx)) return CURL_WRITEFUNC_ERROR;
  if (!rx.decoding.Active()) return AppendBody(rx, data, n) ? n : CURL_WRITEFUNC_ERROR;
  if (rx.decoding.Feed(data, n, [&rx](const char* d, size_t m) { return AppendBody(rx, d, m); })) return n;
  rx.decodeFailed = !rx.decoding.Failure().empty();
  return CURL_WRITEFUNC_ERROR;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const auto now = static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0));
  const auto total = static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0));
  try {
    if (rx.progress && *rx.progress) (*rx.progress)(now, total);
    if (rx.scopeProgress) (*rx.scopeProgress)(now, total);
  } catch (...) {
    // An exception must not cross libcurl: the transfer is abandoned.
    rx.progressFailed = true;
    return 1;
  }
  return 0;
}

// Opens each socket libcurl connects, noting the last one: where a
// cancelled connect stood is read from it.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Receiver& rx = *static_cast<Receiver*>(user);
  rx.socket = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return rx.socket < 0 ? CURL_SOCKET_BAD : rx.socket;
}

void SetMethod(CURL* curl, const QORWebRequest& request) {
  const std::string& m = request.method;
  const bool hasBody = !request.body.empty();
  if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (m == "GET" && !hasBody) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  // Bodies go out as POST fields; any method other than POST is then named
  // explicitly. Methods that usually carry a body send Content-Length: 0
  // when it is empty.
  if (hasBody || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
}

// Empties an answer that is not kept; a buffer larger than a thread keeps
// is released.
void Discard(std::string& answer) {
  if (answer.capacity() > kMaxKeptAnswer) {
    std::string().swap(answer);
  } else {
    answer.clear();
  }
}

// Sets every option of one exchange on a fresh handle.
void Configure(CURL* curl, Receiver& rx, const QORWebSettings& s, curl_slist* headers, const std::string& url,
               const QORWebRequest& request, long long leftMs) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Encoded bodies are decoded here as they arrive (see QORWebDecoding).
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(s.connectTimeoutMs, leftMs)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s.stallTimeoutS);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.caBundle.c_str());
  qorweb::ConfigureProxy(curl, s);
  qorweb::ConfigureClientCertificate(curl, s);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, rx.curlError);
  // Larger reads than the default 16 KiB: fewer system calls and callbacks
  // on large answers.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // A proxy's answer to CONNECT is not the server's: only the server's
  // header blocks reach OnHeader.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &qorweb::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &rx);
  if (s.progress || rx.scopeProgress) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &rx);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  qorweb::ConfigureNegotiate(curl, rx, s);
  SetMethod(curl, request);
}

// The handle stays with the thread; drops what points into the finished
// exchange's frame.
void Detach(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
}

// What the request headers are, with the attempt's Authorization value
// (`given`) or else the settings'; false when memory ran out.
bool BuildHeaders(HeaderList& headers, const QORWebSettings& s, const QORWebRequest& request,
                  const std::string& given) {
  bool ok = headers.Add("Accept: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  ok = ok && headers.Add("Expect:");
  if (s.compression) ok = ok && headers.Add(std::string("Accept-Encoding: ") + QORWebDecoding::AcceptEncoding());
  // libcurl would otherwise label an empty POST as a form.
  ok = ok && headers.Add(request.body.empty() ? "Content-Type:" : "Content-Type: application/json; charset=utf-8");
  // The credential layer's value replaces the static one.
  const std::string& authorization = given.empty() ? s.authorization : given;
  if (!authorization.empty()) ok = ok && headers.Add("Authorization: " + authorization);
  return ok;
}

// Redirects are not followed: a 3xx answer is a failed status like any other
// outside 2xx. The client's services never redirect, and following one could
// hand the Authorization header to another host.
class QORCurlTransport : public QORWebTransport {
 public:
  explicit QORCurlTransport(const QORWebSettings& settings)
      : _settings(settings), _problem(qorweb::SettingsProblem(settings)) {
    GlobalInit();
    if (_problem.empty()) _cookies = qorweb::MakeCookieStore(settings, _problem);
  }

  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override {
    answer.clear();
    if (!_problem.empty()) return Failed(attempt, QOR_E_WS_NOT_CONFIGURED, _problem, Kind::NotConfigured, _problem);
    if (!qorweb::IsToken(request.method)) {
      return Failed(attempt, E_INVALIDARG, "invalid method", Kind::Transport, "invalid method");
    }
    const CURLcode init = GlobalInit();
    if (init != CURLE_OK) {
      const std::string why = std::string("libcurl initialisation failed: ") + curl_easy_strerror(init);
      return Failed(attempt, QOR_E_WS_TRANSPORT, why, Kind::Transport, why);
    }
    CURL* curl = t_handle.Get();
    if (!curl) return Failed(attempt, QOR_E_WS_TRANSPORT, "no libcurl handle", Kind::Transport, "no libcurl handle");
    HeaderList headers;
    if (!BuildHeaders(headers, _settings, request, attempt.authorization)) {
      const char* why = "out of memory building headers";
      return Failed(attempt, E_OUTOFMEMORY, why, Kind::Transport, why);
    }
    const long long total = _settings.totalTimeoutMs;
    const long long leftMs = attempt.timeLimitMs > 0 ? std::min(attempt.timeLimitMs, total) : total;
    const HRESULT hr =
        Perform(curl, headers.list, qorweb::JoinUrl(_settings.baseUrl, request.path), request, answer, leftMs, attempt);
    if (QOR_FAILED(hr)) Discard(answer);
    return hr;
  }

 private:
  HRESULT Perform(CURL* curl, curl_slist* headers, const std::string& url, const QORWebRequest& request,
                  std::string& answer, long long leftMs, QORWebAttempt& attempt) const {
    curl_easy_setopt(curl, CURLOPT_SHARE, t_handle.share);
    qorweb::CookiesBeforeTransfer(*_cookies, curl, t_handle.cookies);
    Receiver rx;
    rx.curl = curl;
    rx.out = &answer;
    rx.maxBytes = _settings.maxAnswerBytes;
    rx.progress = &_settings.progress;
    rx.scopeProgress = qorweb::ScopeProgress();
    Configure(curl, rx, _settings, headers, url, request, leftMs);
    CURLcode rc = CURLE_OK;
    QORWebFailure::Phase cancelledIn = QORWebFailure::Phase::None;
    Run(curl, rx, url, rc, cancelledIn);
    if (rx.setCookie) qorweb::CookiesAfterTransfer(*_cookies, curl, t_handle.cookies);
    Detach(curl);
    attempt.answerBegan = rx.headerBytes > 0;
    attempt.retryAfter = rx.retryAfter;
    if (cancelledIn != QORWebFailure::Phase::None) return qorweb::Cancelled(attempt, cancelledIn);
    return qorweb::Classify({curl, rc, rx, request, url, answer, leftMs, _settings}, attempt);
  }

  // Runs the transfer on the thread's multi handle until it ends, with its
  // result in `rc`, or until a scope of the thread is cancelled: the phase
  // it stood in then goes to `cancelledIn`. A cancelled transfer's
  // connection is closed, never left half-used in the thread's share.
  static void Run(CURL* curl, const Receiver& rx, const std::string& url, CURLcode& rc,
                  QORWebFailure::Phase& cancelledIn) {
    CURLM* multi = t_handle.Multi();
    if (!multi || curl_multi_add_handle(multi, curl) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      return;
    }
    qorweb::CancelWaker waker([multi] { curl_multi_wakeup(multi); });
    bool cancelled = QORWebCallScope::CancelRequested();
    rc = CURLE_OK;
    int running = 1;
    bool done = false;
    while (!cancelled && !done) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
      cancelled = QORWebCallScope::CancelRequested();
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
          rc = msg->data.result;
          done = true;
        }
      }
      if ((mc != CURLM_OK || running == 0) && !done) {
        rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        done = true;
      }
    }
    if (cancelled && !done) {
      cancelledIn = PhaseOf(curl, rx, url);
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_multi_remove_handle(multi, curl);
  }

  // Where a cancelled transfer stood.
  static QORWebFailure::Phase PhaseOf(CURL* curl, const Receiver& rx, const std::string& url) {
    using Phase = QORWebFailure::Phase;
    if (rx.headerBytes > 0) return rx.started || !rx.inHeaderBlock ? Phase::Body : Phase::AwaitingAnswer;
    // The request goes out once the connection is made and, for https, the
    // handshake is done (libcurl's "pretransfer" time); whether the socket
    // being connected has its peer tells the two apart.
    curl_off_t sending = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sending);
    if (sending != 0) return Phase::AwaitingAnswer;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const bool connected = rx.socket >= 0 && getpeername(rx.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    return connected && qorweb::StartsWithNoCase(url, "https:") ? Phase::TlsHandshake : Phase::Connecting;
    return Phase::AwaitingAnswer;
  }

  const QORWebSettings _settings;
  std::string _problem;
  std::shared_ptr<qorweb::CookieStore> _cookies;  // null only with a problem
};
}  // namespace

std::shared_ptr<QORWebTransport> qorweb::MakeCurlTransport(const QORWebSettings& settings) {
  return std::make_shared<QORCurlTransport>(settings);
}
