#include "QORCfgWebServices.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORPlatformFaults.h"
#include "QORVersion.h"

QORWebTransport::~QORWebTransport() = default;

namespace {
const char kComponent[] = "QORCfgWebServices";
const char kUserAgent[] = "QORCfgNav/" QOR_VERSION_STRING;

// Room left after the answer text so that the JSON parser can read it in place.
constexpr size_t kAnswerPadding = 64;
// Largest answer buffer a thread keeps for its next call.
constexpr size_t kMaxKeptAnswer = size_t(64) << 20;
// Smallest room an answer that grows as it arrives starts with.
constexpr size_t kMinGrowth = size_t(16) << 10;
// libcurl's receive buffer.
constexpr long kReceiveBufferBytes = 256L << 10;
// Longest part of a request path quoted in a log line.
constexpr size_t kMaxLoggedPath = 200;
// Backoff between attempts: the first wait is drawn from [0, kBackoffBase],
// each later one from a range twice as long, up to kBackoffCap.
constexpr long kBackoffBaseMs = 200;
constexpr long kBackoffCapMs = 5000;
// Longest Retry-After value read.
constexpr size_t kMaxRetryAfterText = 64;

void Log(const std::string& message) { QORPlatformLog::Write(kComponent, message); }

PLMCfgInTraceClass& Trace() {
  static PLMCfgInTraceClass trace("QORCfgWebServices", "WebServices");
  return trace;
}

// ---------------------------------------------------------------------------
// Settings: every number with its range.

constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr long long kMaxAnswerLimit = 1LL << 40;
constexpr int kMaxRetries = 10;

struct NumberRange {
  const char* name;
  long long min, max;
};
constexpr NumberRange kConnectTimeoutRange{"QOR_WS_CONNECT_TIMEOUT_MS", 1, kMaxTimeoutMs};
constexpr NumberRange kTotalTimeoutRange{"QOR_WS_TIMEOUT_MS", 1, kMaxTimeoutMs};
constexpr NumberRange kStallTimeoutRange{"QOR_WS_STALL_TIMEOUT_S", 1, 24 * 3600};
constexpr NumberRange kMaxAnswerRange{"QOR_WS_MAX_ANSWER_BYTES", 1, kMaxAnswerLimit};
constexpr NumberRange kRetriesRange{"QOR_WS_RETRIES", 0, kMaxRetries};
constexpr NumberRange kCompressionRange{"QOR_WS_COMPRESSION", 0, 1};

std::string RangeText(const NumberRange& r) { return std::to_string(r.min) + ".." + std::to_string(r.max); }

// Reads the variable when it is set: a decimal integer within its range.
// Anything else leaves `value` alone and notes the first problem in
// `invalid`. The value itself is not quoted.
template <class T>
void ReadNumber(const NumberRange& range, T& value, std::string& invalid) {
  const char* text = QORGetEnv(range.name);
  if (!text) return;
  auto refuse = [&](const char* why) {
    if (invalid.empty()) invalid = std::string(range.name) + " " + why + " (expected " + RangeText(range) + ")";
  };
  const char* p = text;
  if (*p == '-') {
    ++p;
    if (*p >= '0' && *p <= '9') {
      bool digits = true;
      for (const char* q = p; *q; ++q) digits = digits && *q >= '0' && *q <= '9';
      if (digits) return refuse("is negative");
    }
    return refuse("is not a number");
  }
  if (!*p) return refuse("is not a number");
  long long v = 0;
  bool over = false;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return refuse("is not a number");
    if (!over) {
      v = v * 10 + (*p - '0');
      over = v > range.max;
    }
  }
  if (over || v < range.min) return refuse("is out of range");
  value = static_cast<T>(v);
}

// Why the settings cannot be used, or "": covers settings a host builds
// itself as well as those read from the environment.
std::string Check(const QORWebSettings& s) {
  if (!s.invalid.empty()) return s.invalid;
  if (s.baseUrl.empty()) return "no base URL configured (QOR_WS_BASE_URL)";
  if (s.baseUrl.find_first_of("?#") != std::string::npos) {
    return "QOR_WS_BASE_URL holds a query or a fragment ('?' or '#')";
  }
  if (s.authorization.find_first_of("\r\n") != std::string::npos) return "the authorization value is not a single line";
  const std::pair<long long, const NumberRange*> numbers[] = {{s.connectTimeoutMs, &kConnectTimeoutRange},
                                                              {s.totalTimeoutMs, &kTotalTimeoutRange},
                                                              {s.stallTimeoutS, &kStallTimeoutRange},
                                                              {s.retries, &kRetriesRange}};
  for (const auto& n : numbers) {
    if (n.first < n.second->min || n.first > n.second->max) {
      return std::string(n.second->name) + " is out of range (expected " + RangeText(*n.second) + ")";
    }
  }
  if (s.maxAnswerBytes < 1 || s.maxAnswerBytes > static_cast<unsigned long long>(kMaxAnswerRange.max)) {
    return std::string(kMaxAnswerRange.name) + " is out of range (expected " + RangeText(kMaxAnswerRange) + ")";
  }
  return std::string();
}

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
// libcurl.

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
// to one server still share a kept-alive connection. Neither is ever handed
// to another thread.
struct ThreadHandle {
  CURLSH* share = nullptr;
  CURL* curl = nullptr;
  bool used = false;  // `curl` has made a transfer
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
    if (share) curl_share_cleanup(share);
  }
  CURL* Get() {
    if (!share && (share = curl_share_init()) != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (curl && !used) return curl;
    if (curl) curl_easy_cleanup(curl);
    curl = curl_easy_init();
    used = false;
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

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one attempt saw of the answer.
struct Receiver {
  CURL* curl = nullptr;
  std::string* out = nullptr;
  size_t maxBytes = 0;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  // Header block of the current answer.
  size_t headerBytes = 0;
  bool sawStatusLine = false;
  bool inHeaderBlock = false;
  bool encoded = false;  // a Content-Encoding other than identity
  std::string retryAfter;
  // Body.
  bool started = false;
  bool discard = false;  // answer of a failed status: read (for keep-alive) but not kept
  size_t discarded = 0;
  bool tooLarge = false;
  bool outOfMemory = false;
  bool progressFailed = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const size_t n = size * count;
  rx.headerBytes += n;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {
    // A new answer (after an interim 1xx one): forget the previous headers.
    rx.sawStatusLine = true;
    rx.inHeaderBlock = true;
    rx.encoded = false;
    rx.retryAfter.clear();
  } else if (line == "\r\n" || line == "\n") {
    rx.inHeaderBlock = false;
  } else if (StartsWithNoCase(line, "content-encoding:")) {
    std::string_view value = Trimmed(line.substr(17));
    rx.encoded = !value.empty() && !StartsWithNoCase(value, "identity");
  } else if (StartsWithNoCase(line, "retry-after:")) {
    std::string_view value = Trimmed(line.substr(12));
    rx.retryAfter.assign(value.substr(0, kMaxRetryAfterText));
  }
  return n;
}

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

// Makes room for `need` bytes; false when memory ran out.
bool Reserve(std::string& out, size_t need, size_t limitCapacity) {
  if (out.capacity() >= need) return true;
  try {
    out.reserve(GrownCapacity(out.capacity(), need, limitCapacity));
    return true;
  } catch (const std::bad_alloc&) {
  }
  // No address space for the limit at once (a strict overcommit policy, a
  // huge limit): doubling.
  try {
    out.reserve(std::max(need, std::min(limitCapacity, out.capacity() * 2)));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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
    return n;
  }
  if (n > rx.maxBytes - out.size()) {
    rx.tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The padding stays free, so that the finished answer never needs a final
  // reallocation.
  if (!Reserve(out, out.size() + n + kAnswerPadding, limitCapacity)) {
    rx.outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  out.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  Receiver& rx = *static_cast<Receiver*>(user);
  try {
    (*rx.progress)(static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0)),
                   static_cast<uint64_t>(std::max<curl_off_t>(dltotal, 0)));
  } catch (...) {
    // An exception must not cross libcurl: the transfer is abandoned.
    rx.progressFailed = true;
    return 1;
  }
  return 0;
}

// RFC 9110 token characters: anything else in a method could split the
// request line.
bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string::npos) return false;
  }
  return true;
}

// Retry-After in milliseconds from now: delay-seconds or an HTTP date; -1
// when absent or unreadable.
long long RetryAfterMs(const std::string& text) {
  if (text.empty()) return -1;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 9) return kMaxTimeoutMs;  // longer than any timeout
    return std::stoll(text) * 1000;
  }
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return -1;
  const time_t now = std::time(nullptr);
  return when <= now ? 0 : static_cast<long long>(when - now) * 1000;
}

long long JitteredBackoffMs(int retry) {
  thread_local std::minstd_rand random(std::random_device{}());
  const long long range = std::min<long long>(kBackoffCapMs, kBackoffBaseMs << std::min(retry, 20));
  return std::uniform_int_distribution<long long>(0, range)(random);
}

// What one attempt came to.
struct Outcome {
  HRESULT result = S_OK;
  std::string reason;      // for the log, when failed
  bool transient = false;  // worth another attempt
  long long retryAfterMs = -1;
};

// Redirects are not followed: a 3xx answer is a failed status like any other
// outside 2xx. The client's services never redirect, and following one could
// hand the Authorization header to another host.
class QORHttpTransport : public QORWebTransport {
 public:
  explicit QORHttpTransport(const QORWebSettings& settings) : _settings(settings), _problem(Check(settings)) {
    GlobalInit();
  }

  HRESULT Send(const QORWebRequest& request, std::string& answer) override {
    answer.clear();
    if (!_problem.empty()) {
      Fail(request, _problem);
      return QOR_E_WS_NOT_CONFIGURED;
    }
    if (!IsToken(request.method)) {
      Fail(request, "invalid method");
      return E_INVALIDARG;
    }
    CURLcode init = GlobalInit();
    if (init != CURLE_OK) {
      Fail(request, std::string("libcurl initialisation failed: ") + curl_easy_strerror(init));
      return QOR_E_WS_TRANSPORT;
    }
    CURL* curl = t_handle.Get();
    if (!curl) {
      Fail(request, "no libcurl handle");
      return QOR_E_WS_TRANSPORT;
    }

    HeaderList headers;
    bool headersOk = headers.Add("Accept: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    headersOk = headersOk && headers.Add("Expect:");
    if (!request.body.empty()) {
      headersOk = headersOk && headers.Add("Content-Type: application/json; charset=utf-8");
    } else {
      // libcurl would otherwise label an empty POST as a form.
      headersOk = headersOk && headers.Add("Content-Type:");
    }
    if (!_settings.authorization.empty()) {
      headersOk = headersOk && headers.Add("Authorization: " + _settings.authorization);
    }
    if (!headersOk) {
      Fail(request, "out of memory building headers");
      return E_OUTOFMEMORY;
    }
    const std::string url = _settings.baseUrl + request.path;

    // Every request of the client's services is a read-only query, so
    // sending one again changes nothing on the server, whatever its method.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_settings.totalTimeoutMs);
    for (int attempt = 0;; ++attempt) {
      const long long leftMs = MsUntil(deadline);
      Outcome outcome = leftMs > 0 ? Perform(curl, headers.list, url, request, answer, leftMs)
                                   : Outcome{QOR_E_WS_TIMEOUT, "timed out before the request was sent", false, -1};
      if (QOR_SUCCEEDED(outcome.result)) return outcome.result;
      Discard(answer);
      if (outcome.transient && attempt < _settings.retries) {
        // The server's wish when it gave one, else exponential backoff with
        // full jitter. A wait that would use up the time left ends the retries.
        const long long waitMs = outcome.retryAfterMs >= 0 ? outcome.retryAfterMs : JitteredBackoffMs(attempt);
        if (waitMs < MsUntil(deadline)) {
          TraceRetry(request, attempt + 1, outcome.reason, waitMs);
          std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
          continue;
        }
      }
      if (attempt > 0) outcome.reason += " (attempt " + std::to_string(attempt + 1) + ")";
      Fail(request, outcome.reason);
      return outcome.result;
    }
  }

 private:
  static long long MsUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  }

  Outcome Perform(CURL* curl, curl_slist* headers, const std::string& url, const QORWebRequest& request,
                  std::string& answer, long long leftMs) const {
    curl = t_handle.Get();
    if (!curl) {
      Outcome o;
      o.result = QOR_E_WS_TRANSPORT;
      o.reason = "transport failure: no libcurl handle";
      return o;
    }
    t_handle.used = true;
    Receiver rx;
    rx.curl = curl;
    rx.out = &answer;
    rx.maxBytes = _settings.maxAnswerBytes;
    rx.progress = &_settings.progress;

    curl_easy_setopt(curl, CURLOPT_SHARE, t_handle.share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // "": every encoding this libcurl decodes; it decodes as the body arrives.
    if (_settings.compression) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(_settings.connectTimeoutMs, leftMs)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, _settings.stallTimeoutS);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_settings.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, _settings.caBundle.c_str());
    // Larger reads than the default 16 KiB: fewer system calls and callbacks
    // on large answers.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &rx);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
    if (_settings.progress) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &rx);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    SetMethod(curl, request);

    const CURLcode rc = curl_easy_perform(curl);
    // The handle stays with the thread; drop what points into this frame.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);

    Outcome o;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A failed status is reported as such even when its oversized body was cut.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && rx.discard)) {
      if (!rx.sawStatusLine || rx.inHeaderBlock) {
        o.result = QOR_E_WS_TRANSPORT;
        o.reason = "transport failure: the connection closed inside the answer's header block";
        return o;
      }
      if (rc == CURLE_OK && status >= 200 && status <= 299) {
        if (std::string failure = ShortBody(curl, request, rx, answer); !failure.empty()) {
          o.result = QOR_E_WS_TRANSPORT;
          o.reason = "transport failure: " + failure;
          return o;
        }
        if (answer.capacity() < answer.size() + kAnswerPadding) answer.reserve(answer.size() + kAnswerPadding);
        return o;
      }
      o.result = QOR_E_WS_HTTP_STATUS(static_cast<int>(status));
      o.reason = "HTTP status " + std::to_string(status);
      o.transient = status == 429 || status == 502 || status == 503 || status == 504;
      if (o.transient) o.retryAfterMs = RetryAfterMs(rx.retryAfter);
      return o;
    }
    if (rx.outOfMemory) {
      o.result = E_OUTOFMEMORY;
      o.reason = "out of memory for the answer";
      return o;
    }
    if (rx.tooLarge) {
      o.result = QOR_E_WS_TOO_LARGE;
      o.reason = "answer larger than " + std::to_string(_settings.maxAnswerBytes) + " bytes";
      return o;
    }
    // libcurl's generic text only: its detailed message may quote the host.
    const std::string curlText = std::string(curl_easy_strerror(rc)) + " (curl error " + std::to_string(rc) + ")";
    const bool nothingArrived = rx.headerBytes == 0;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // No request went out: the connection was never established (a
      // reused one counts as established).
      curl_off_t sent = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
      o.result = QOR_E_WS_TIMEOUT;
      o.transient = nothingArrived && sent == 0;
      o.reason = std::string(o.transient ? "connect timed out: " : "timed out: ") + curlText;
      return o;
    }
    o.result = QOR_E_WS_TRANSPORT;
    if (rc == CURLE_PARTIAL_FILE) {
      o.reason = "transport failure: the connection closed before the end of the answer's body: " + curlText;
    } else if (rx.progressFailed) {
      o.reason = "transport failure: the progress function failed";
    } else {
      o.reason = "transport failure: " + curlText;
    }
    // Refused, or reset before the answer began: the request was not served.
    o.transient = rc == CURLE_COULDNT_CONNECT ||
                  (nothingArrived && (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING));
    return o;
  }

  // Why a complete-looking body is short of its declared length, or "".
  // libcurl reports a connection closed early itself; this also covers a
  // transfer it ends cleanly.
  static std::string ShortBody(CURL* curl, const QORWebRequest& request, const Receiver& rx,
                               const std::string& answer) {
    if (rx.encoded || request.method == "HEAD") return std::string();
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      return std::string();
    }
    if (static_cast<unsigned long long>(length) <= answer.size()) return std::string();
    return "body of " + std::to_string(answer.size()) + " bytes, shorter than its Content-Length of " +
           std::to_string(length);
  }

  static void SetMethod(CURL* curl, const QORWebRequest& request) {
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
  static void Discard(std::string& answer) {
    if (answer.capacity() > kMaxKeptAnswer) {
      std::string().swap(answer);
    } else {
      answer.clear();
    }
  }

  static std::string LoggedRequest(const QORWebRequest& request) {
    std::string path = request.path.substr(0, kMaxLoggedPath);
    if (request.path.size() > kMaxLoggedPath) path += "...";
    std::string method = IsToken(request.method) ? request.method : std::string("?");
    return method + " " + path;
  }

  // One short line: method, path and reason; never the base URL (it may carry
  // credentials) nor the authorization value.
  static void Fail(const QORWebRequest& request, const std::string& reason) {
    Log(LoggedRequest(request) + ": " + reason);
  }

  void TraceRetry(const QORWebRequest& request, int retry, const std::string& reason, long long waitMs) const {
    PLMCfgInTraceClass& trace = Trace();
    if (!trace.IsActivated()) return;
    const std::string text = LoggedRequest(request) + ": retry " + std::to_string(retry) + " of " +
                             std::to_string(_settings.retries) + " after " + reason + "; waiting " +
                             std::to_string(waitMs) + " ms";
    trace.beginTrace(0) << text.c_str();
    trace.endTraceWithLineNumber(0, __LINE__, "QORCfgWebServices.cpp");
  }

  const QORWebSettings _settings;
  const std::string _problem;
};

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
}  // namespace

QORWebSettings QORWebSettings::FromEnvironment() {
  QORWebSettings s;
  if (const char* v = QORGetEnv("QOR_WS_BASE_URL")) s.baseUrl = v;
  const char* auth = QORGetEnv("QOR_WS_AUTHORIZATION");
  if (auth && *auth) {
    s.authorization = auth;
  } else if (const char* file = QORGetEnv("QOR_WS_AUTHORIZATION_FILE")) {
    std::ifstream in(file);
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      s.authorization = std::move(line);
    }
    // Requests must not go out without the credential the user meant to send.
    if (s.authorization.empty()) s.invalid = "QOR_WS_AUTHORIZATION_FILE cannot be read or its first line is empty";
  }
  if (const char* v = QORGetEnv("QOR_WS_CA_BUNDLE")) s.caBundle = v;
  ReadNumber(kConnectTimeoutRange, s.connectTimeoutMs, s.invalid);
  ReadNumber(kTotalTimeoutRange, s.totalTimeoutMs, s.invalid);
  ReadNumber(kStallTimeoutRange, s.stallTimeoutS, s.invalid);
  ReadNumber(kMaxAnswerRange, s.maxAnswerBytes, s.invalid);
  ReadNumber(kRetriesRange, s.retries, s.invalid);
  int compression = s.compression ? 1 : 0;
  ReadNumber(kCompressionRange, compression, s.invalid);
  s.compression = compression != 0;
  return s;
}

std::shared_ptr<QORWebTransport> QORMakeHttpTransport(const QORWebSettings& settings) {
  return std::make_shared<QORHttpTransport>(settings);
}

HRESULT QORCfgWebServices::CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                          const QORUnicodeString& body, QORUnicodeString& out_answer) {
  HRESULT hr;
  if (QORPlatformFaults::Hit(QORPlatformOp::CallWebService, hr)) return hr;
  std::shared_ptr<QORWebTransport> transport = CurrentTransport();
  QORWebRequest request{std::string(method.View()), std::string(path.View()), std::string(body.View())};
  std::string& answer = out_answer.Std();
  TakeSpare(answer);
  hr = transport->Send(request, answer);
  if (QOR_SUCCEEDED(hr) && answer.capacity() < answer.size() + kAnswerPadding)
    answer.reserve(answer.size() + kAnswerPadding);
  return hr;
}

void QORCfgWebServices::ReleaseAnswer(QORUnicodeString& answer) { KeepSpare(answer.Std()); }

void QORCfgWebServices::KeepAnswerBuffers(bool keep) {
  gKeepAnswers.store(keep, std::memory_order_relaxed);
  if (!keep && !tSpareGone) std::string().swap(tSpare.text);
}

HRESULT QORCfgWebServices::BuildJsonList(const QORListValQORPLMID& ids, std::vector<QORUnicodeString>& out_pids) {
  HRESULT faultResult = S_OK;
  int keep = -1;
  const bool fault = QORPlatformFaults::Hit(QORPlatformOp::BuildJsonList, faultResult, &keep);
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

// ---------------------------------------------------------------------------
// Scripted transport.

HRESULT QORScriptedTransport::Send(const QORWebRequest& request, std::string& answer) {
  std::function<Reply(const QORWebRequest&)> handler;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(request);
    if (_handler) {
      handler = _handler;
    } else if (!_queue.empty()) {
      reply = std::move(_queue.front());
      _queue.pop_front();
    } else {
      reply = _default;
    }
  }
  // The handler runs unlocked: it may inspect or script this transport.
  if (handler) reply = handler(request);
  answer = std::move(reply.answer);
  return reply.result;
}

void QORScriptedTransport::Push(const std::string& answer, HRESULT result) {
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.push_back(Reply{result, answer});
}

void QORScriptedTransport::SetDefault(const std::string& answer, HRESULT result) {
  std::lock_guard<std::mutex> lock(_mutex);
  _default = Reply{result, answer};
}

void QORScriptedTransport::SetHandler(std::function<Reply(const QORWebRequest&)> handler) {
  std::lock_guard<std::mutex> lock(_mutex);
  _handler = std::move(handler);
}

std::vector<QORWebRequest> QORScriptedTransport::Requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t QORScriptedTransport::RequestCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests.size();
}

void QORScriptedTransport::ClearRequests() {
  std::lock_guard<std::mutex> lock(_mutex);
  _requests.clear();
}
