// The libcurl transport: one exchange per attempt on a fresh handle in the
// calling thread's connection share. It reports what it saw (QORWebAttempt)
// and leaves retrying, the log line and the failure record to the layers
// above it, which it never calls.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "QORVersion.h"
#include "QORWebDecoding.h"
#include "QORWebInternal.h"
#include "QORWebTransport.h"

namespace {
using qorweb::FailureOf;
using qorweb::kAnswerPadding;
using qorweb::kMaxKeptAnswer;
using qorweb::StartsWithNoCase;
using Kind = QORWebFailure::Kind;
using End = QORWebAttempt::End;

const char kUserAgent[] = "QORCfgNav/" QOR_VERSION_STRING;
// Smallest room an answer that grows as it arrives starts with.
constexpr size_t kMinGrowth = size_t(16) << 10;
// libcurl's receive buffer.
constexpr long kReceiveBufferBytes = 256L << 10;
// Longest Retry-After value kept.
constexpr size_t kMaxHeaderValue = 64;
// Longest list of content codings kept, over all Content-Encoding lines.
constexpr size_t kMaxEncodingList = 256;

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

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"), cut short
// and without anything but printable ASCII: it reaches a user's terminal.
std::string ReasonPhrase(std::string_view line) {
  constexpr size_t kMaxReason = 80;
  const size_t code = line.find(' ');
  if (code == std::string_view::npos) return std::string();
  const size_t reason = line.find(' ', code + 1);
  if (reason == std::string_view::npos) return std::string();
  std::string out;
  for (char c : Trimmed(line.substr(reason + 1)).substr(0, kMaxReason)) {
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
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
  bool interim = false;   // the current block is a 1xx answer's
  bool trailers = false;  // the final header block has ended: what follows are trailers
  bool encoded = false;   // a content coding other than identity
  bool encodingListTooLong = false;
  std::string contentEncoding;   // every Content-Encoding line's codings, in order
  long long contentLength = -1;  // the one declared, or -1
  std::string headerProblem;     // why the header block cannot be read as one answer
  std::string retryAfter;
  std::string reasonPhrase;  // of the status line, printable ASCII only
  // Body.
  bool started = false;
  bool discard = false;  // answer of a failed status: read (for keep-alive) but not kept
  size_t discarded = 0;
  bool tooLarge = false;
  bool outOfMemory = false;
  bool progressFailed = false;
  // The body's encodings, undone here so that a stream that stops short or
  // fails its check is seen.
  QORWebDecoding decoding;
  bool decodingStarted = false;
  bool decodeFailed = false;
};

// The status of a status line ("HTTP/1.1 404 Not Found"), or 0.
int StatusCode(std::string_view line) {
  const size_t code = line.find(' ');
  int status = 0;
  for (size_t i = code == std::string_view::npos ? line.size() : code + 1; i < line.size() && status < 1000; ++i) {
    if (line[i] < '0' || line[i] > '9') break;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Adds the codings of one Content-Encoding line, after those of the lines
// before it (a list may be split over several lines, RFC 9110 5.3).
void AddEncodings(Receiver& rx, std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view name = Trimmed(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    const bool identity = name.size() == 8 && StartsWithNoCase(name, "identity");
    if (!name.empty() && !identity) rx.encoded = true;
  }
  if (value.empty()) return;
  if (rx.contentEncoding.size() + value.size() + 2 > kMaxEncodingList) {
    rx.encodingListTooLong = true;
    return;
  }
  if (!rx.contentEncoding.empty()) rx.contentEncoding += ", ";
  rx.contentEncoding.append(value.data(), value.size());
}

// Takes one Content-Length line: a decimal length, or a list of the same
// length repeated; every line must declare the same one. False, with the
// reason, for anything else: two lengths leave the end of the body open.
bool AddLength(Receiver& rx, std::string_view value) {
  constexpr long long kMaxLength = (1LL << 62);
  for (std::string_view rest = value;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = Trimmed(rest.substr(0, comma));
    long long length = 0;
    bool digits = !item.empty();
    for (const char c : item) {
      digits = digits && c >= '0' && c <= '9' && length <= (kMaxLength - (c - '0')) / 10;
      if (digits) length = length * 10 + (c - '0');
    }
    if (!digits) {
      rx.headerProblem = "a Content-Length that is not a length or overflows";
      return false;
    }
    if (rx.contentLength >= 0 && rx.contentLength != length) {
      rx.headerProblem = "differing Content-Length values";
      return false;
    }
    rx.contentLength = length;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const size_t n = size * count;
  rx.headerBytes += n;
  const std::string_view line(data, n);
  // Lines after the final answer's header block are trailers: they never
  // change how the body is framed or decoded.
  if (rx.trailers || rx.started) return n;
  if (StartsWithNoCase(line, "http/")) {
    // A new answer (after an interim 1xx one): forget the previous headers.
    rx.sawStatusLine = true;
    rx.inHeaderBlock = true;
    rx.interim = StatusCode(line) / 100 == 1;
    rx.encoded = false;
    rx.encodingListTooLong = false;
    rx.contentEncoding.clear();
    rx.contentLength = -1;
    rx.retryAfter.clear();
    rx.reasonPhrase = ReasonPhrase(line);
  } else if (line == "\r\n" || line == "\n") {
    rx.inHeaderBlock = false;
    rx.trailers = rx.sawStatusLine && !rx.interim;
  } else if (StartsWithNoCase(line, "content-encoding:")) {
    AddEncodings(rx, Trimmed(line.substr(17)));
  } else if (StartsWithNoCase(line, "content-length:")) {
    if (!AddLength(rx, Trimmed(line.substr(15)))) return 0;
  } else if (StartsWithNoCase(line, "retry-after:")) {
    std::string_view value = Trimmed(line.substr(12));
    rx.retryAfter.assign(value.substr(0, kMaxHeaderValue));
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

// Sets up the decoders of the body's encodings, once; false when one is not
// supported.
bool StartDecoding(Receiver& rx) {
  if (rx.decodingStarted) return !rx.decodeFailed;
  rx.decodingStarted = true;
  if (rx.encoded && rx.encodingListTooLong) {
    rx.decodeFailed = true;
    rx.decoding.Refuse("content encodings longer than " + std::to_string(kMaxEncodingList) + " bytes");
    return false;
  }
  rx.decodeFailed = rx.encoded && !rx.decoding.Configure(rx.contentEncoding);
  return !rx.decodeFailed;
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
  if (!StartDecoding(rx)) return CURL_WRITEFUNC_ERROR;
  if (!rx.decoding.Active()) return AppendBody(rx, data, n) ? n : CURL_WRITEFUNC_ERROR;
  if (rx.decoding.Feed(data, n, [&rx](const char* d, size_t m) { return AppendBody(rx, d, m); })) return n;
  rx.decodeFailed = !rx.decoding.Failure().empty();
  return CURL_WRITEFUNC_ERROR;
}

// Why a 2xx body that arrived whole is not a whole encoded stream, or "". An
// empty body is empty whatever its label (as libcurl has it).
std::string UnfinishedEncoding(Receiver& rx, const std::string& method) {
  if (!rx.encoded || !rx.started || method == "HEAD") return std::string();
  if (!StartDecoding(rx)) return rx.decoding.Failure();
  return rx.decoding.CheckFinished();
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
  // Larger reads than the default 16 KiB: fewer system calls and callbacks
  // on large answers.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // A proxy's answer to CONNECT is not the server's: only the server's
  // header blocks reach OnHeader.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
  if (s.progress) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &rx);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  SetMethod(curl, request);
}

// The handle stays with the thread; drops what points into the finished
// exchange's frame.
void Detach(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
}

HRESULT Failed(QORWebAttempt& a, HRESULT result, std::string reason, Kind kind, std::string words) {
  a.reason = std::move(reason);
  a.failure = FailureOf(kind, std::move(words));
  return result;
}

// What the request headers are; false when memory ran out.
bool BuildHeaders(HeaderList& headers, const QORWebSettings& s, const QORWebRequest& request) {
  bool ok = headers.Add("Accept: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  ok = ok && headers.Add("Expect:");
  if (s.compression) ok = ok && headers.Add(std::string("Accept-Encoding: ") + QORWebDecoding::AcceptEncoding());
  // libcurl would otherwise label an empty POST as a form.
  ok = ok && headers.Add(request.body.empty() ? "Content-Type:" : "Content-Type: application/json; charset=utf-8");
  if (!s.authorization.empty()) ok = ok && headers.Add("Authorization: " + s.authorization);
  return ok;
}

// What a refused server certificate failed, from the TLS library's
// verification result (OpenSSL's X509_V_ERR_* values, which libcurl passes
// on). libcurl checks the host name itself, after the chain: a name that
// does not match leaves the result at X509_V_OK or X509_V_ERR_UNSPECIFIED.
std::string CertificateProblem(long verifyResult) {
  switch (verifyResult) {
    case 0:   // X509_V_OK: the chain is good, the name is not
    case 1:   // X509_V_ERR_UNSPECIFIED: what libcurl 7.88 sets for the name
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
      return "the server's certificate does not match the host name (name mismatch)";
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return "the server's certificate has expired";
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
      return "the server's certificate is not valid yet";
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
      return "the server's certificate has an unknown issuer (not signed by a trusted CA)";
    case 23:  // X509_V_ERR_CERT_REVOKED
      return "the server's certificate is revoked";
    default:
      return "the server's certificate failed verification (X509 error " + std::to_string(verifyResult) + ")";
  }
}

// Redirects are not followed: a 3xx answer is a failed status like any other
// outside 2xx. The client's services never redirect, and following one could
// hand the Authorization header to another host.
class QORCurlTransport : public QORWebTransport {
 public:
  explicit QORCurlTransport(const QORWebSettings& settings)
      : _settings(settings), _problem(qorweb::SettingsProblem(settings)) {
    GlobalInit();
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
    if (!BuildHeaders(headers, _settings, request)) {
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
    Receiver rx;
    rx.curl = curl;
    rx.out = &answer;
    rx.maxBytes = _settings.maxAnswerBytes;
    rx.progress = &_settings.progress;
    Configure(curl, rx, _settings, headers, url, request, leftMs);
    const CURLcode rc = curl_easy_perform(curl);
    Detach(curl);
    attempt.answerBegan = rx.headerBytes > 0;
    attempt.retryAfter = rx.retryAfter;
    if (!rx.headerProblem.empty()) {
      return Failed(attempt, QOR_E_WS_TRANSPORT, "transport failure: " + rx.headerProblem, Kind::Transport,
                    rx.headerProblem);
    }
    // A failed status is reported as such even when its oversized body was cut.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && rx.discard)) {
      return ClassifyAnswer(curl, rc, rx, request, url, answer, attempt);
    }
    if (rx.outOfMemory)
      return Failed(attempt, E_OUTOFMEMORY, "out of memory for the answer", Kind::Transport,
                    "out of memory for the answer");
    if (rx.decodeFailed) {
      const std::string& why = rx.decoding.Failure();
      return Failed(attempt, QOR_E_WS_TRANSPORT, "transport failure: " + why, Kind::Transport, why);
    }
    if (rx.tooLarge) {
      const std::string why = "answer larger than " + std::to_string(_settings.maxAnswerBytes) + " bytes";
      return Failed(attempt, QOR_E_WS_TOO_LARGE, why, Kind::TooLarge, why);
    }
    return ClassifyError(curl, rc, rx, url, leftMs, attempt);
  }

  // An exchange that came to an answer: a success, a failed status, or an
  // answer that is not whole.
  static HRESULT ClassifyAnswer(CURL* curl, CURLcode rc, Receiver& rx, const QORWebRequest& request,
                                const std::string& url, std::string& answer, QORWebAttempt& attempt) {
    if (!rx.sawStatusLine || rx.inHeaderBlock) {
      const char* why = "the connection closed inside the answer's header block";
      return Failed(attempt, QOR_E_WS_TRANSPORT, std::string("transport failure: ") + why, Kind::Transport, why);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reads a status out of some lines that are not HTTP's, such as
    // "HTTP/21.1 200" (status 1).
    if (status < 100 || status > 999) {
      const char* why = "the answer's status line holds no HTTP status";
      return Failed(attempt, QOR_E_WS_TRANSPORT, std::string("transport failure: ") + why, Kind::Transport, why);
    }
    attempt.end = End::Answered;
    attempt.status = status;
    if (rc == CURLE_OK && status >= 200 && status <= 299) {
      // A body short of its Content-Length is libcurl's CURLE_PARTIAL_FILE.
      const std::string failure = UnfinishedEncoding(rx, request.method);
      if (!failure.empty()) {
        attempt.end = End::Other;
        return Failed(attempt, QOR_E_WS_TRANSPORT, "transport failure: " + failure, Kind::Transport, failure);
      }
      if (answer.capacity() < answer.size() + kAnswerPadding) answer.reserve(answer.size() + kAnswerPadding);
      return S_OK;
    }
    Failed(attempt, QOR_E_WS_HTTP_STATUS(static_cast<int>(status)), "HTTP status " + std::to_string(status), Kind::Http,
           rx.reasonPhrase);
    attempt.failure.httpStatus = status;
    attempt.failure.where = qorweb::UrlWithoutQuery(url);
    return QOR_E_WS_HTTP_STATUS(static_cast<int>(status));
  }

  // An exchange that libcurl ended with an error of its own.
  HRESULT ClassifyError(CURL* curl, CURLcode rc, const Receiver& rx, const std::string& url, long long leftMs,
                        QORWebAttempt& attempt) const {
    // libcurl's generic text only: its detailed message may quote the host.
    const std::string curlText = std::string(curl_easy_strerror(rc)) + " (curl error " + std::to_string(rc) + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // No request went out: the connection was never established (a
      // reused one counts as established).
      curl_off_t sent = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
      const bool connecting = rx.headerBytes == 0 && sent == 0;
      attempt.end = connecting ? End::ConnectTimedOut : End::Other;
      Failed(attempt, QOR_E_WS_TIMEOUT, std::string(connecting ? "connect timed out: " : "timed out: ") + curlText,
             Kind::Timeout, connecting ? "connecting took too long" : "the answer took too long");
      attempt.failure.where = qorweb::HostAndPort(url);
      attempt.failure.timeoutMs =
          static_cast<long>(connecting ? std::min<long long>(_settings.connectTimeoutMs, leftMs) : leftMs);
      return QOR_E_WS_TIMEOUT;
    }
    std::string why = curlText;
    if (rc == CURLE_PARTIAL_FILE) why = "the connection closed before the end of the answer's body: " + curlText;
    if (rc != CURLE_PARTIAL_FILE && rx.progressFailed) why = "the progress function failed";
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      long verifyResult = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      why = "TLS: " + CertificateProblem(verifyResult) + " (curl error " + std::to_string(rc) + ")";
    }
    Failed(attempt, QOR_E_WS_TRANSPORT, "transport failure: " + why, Kind::Transport, why);
    if (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) attempt.end = End::Reset;
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      attempt.end = rc == CURLE_COULDNT_CONNECT ? End::Refused : End::Other;
      attempt.failure.kind = Kind::Connect;
      attempt.failure.reason = rc == CURLE_COULDNT_CONNECT ? "the connection was refused or could not be made"
                                                           : "the host name could not be resolved";
      attempt.failure.where = qorweb::HostAndPort(url);
    }
    return QOR_E_WS_TRANSPORT;
  }

  const QORWebSettings _settings;
  const std::string _problem;
};
}  // namespace

std::shared_ptr<QORWebTransport> qorweb::MakeCurlTransport(const QORWebSettings& settings) {
  return std::make_shared<QORCurlTransport>(settings);
}
