#include "QORCfgWebServices.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

#include "QORCfgInfraServices.h"
#include "QORPlatformFaults.h"

QORWebTransport::~QORWebTransport() = default;

namespace {
const char kComponent[] = "QORCfgWebServices";

// Room left after the answer text so that the JSON parser can read it in place.
constexpr size_t kAnswerPadding = 64;
// Largest room reserved up front from a Content-Length; beyond it the answer
// grows as it arrives, so a lying header cannot make us allocate the whole limit.
constexpr size_t kMaxUpfrontReserve = size_t(64) << 20;
// Longest part of a request path quoted in a log line.
constexpr size_t kMaxLoggedPath = 200;

void Log(const std::string& message) { QORPlatformLog::Write(kComponent, message); }

// ---------------------------------------------------------------------------
// Settings from the environment.

// A positive decimal integer no larger than `max`; false for anything else.
bool ParsePositive(const char* text, unsigned long long max, unsigned long long& out) {
  if (!text || !*text) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v == 0) return false;
  out = v;
  return true;
}

template <class T>
void ReadNumber(const char* name, T& value) {
  const char* text = QORGetEnv(name);
  if (!text) return;
  unsigned long long v = 0;
  if (ParsePositive(text, static_cast<unsigned long long>(std::numeric_limits<T>::max()), v)) {
    value = static_cast<T>(v);
  } else {
    Log(std::string(name) + " is not a positive integer; keeping " + std::to_string(value));
  }
}

// ---------------------------------------------------------------------------
// libcurl.

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The calling thread's easy handle. Reusing it keeps the connection cache, so
// consecutive requests to one server share a kept-alive connection. It is
// never handed to another thread; every request resets it and sets all of its
// options again, so the settings of one transport never leak into a request
// of another.
struct ThreadHandle {
  CURL* curl = nullptr;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* Get() {
    if (!curl) curl = curl_easy_init();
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

// Where the write callback puts the answer body.
struct Receiver {
  CURL* curl;
  std::string* out;
  size_t maxBytes;
  bool started = false;
  bool discard = false;  // answer of a failed status: read (for keep-alive) but not kept
  size_t discarded = 0;
  bool tooLarge = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const size_t n = size * count;
  std::string& out = *rx.out;
  if (!rx.started) {
    rx.started = true;
    long status = 0;
    curl_easy_getinfo(rx.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) rx.discard = true;
    curl_off_t length = -1;
    if (!rx.discard && curl_easy_getinfo(rx.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      if (static_cast<unsigned long long>(length) > rx.maxBytes) {
        rx.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
      }
      out.reserve(std::min(static_cast<size_t>(length), kMaxUpfrontReserve) + kAnswerPadding);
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
  // Grow geometrically while keeping the padding, so that the finished answer
  // never needs a final reallocation.
  const size_t need = out.size() + n + kAnswerPadding;
  if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));
  out.append(data, n);
  return n;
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

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Redirects are not followed: a 3xx answer is a failed status like any other
// outside 2xx. The client's services never redirect, and following one could
// hand the Authorization header to another host.
class QORHttpTransport : public QORWebTransport {
 public:
  explicit QORHttpTransport(const QORWebSettings& settings) : _settings(settings) { GlobalInit(); }

  HRESULT Send(const QORWebRequest& request, std::string& answer) override {
    answer.clear();
    if (_settings.baseUrl.empty()) {
      Fail(request, "no base URL configured (QOR_WS_BASE_URL)");
      return QOR_E_WS_NOT_CONFIGURED;
    }
    if (HasLineBreak(_settings.authorization)) {
      Fail(request, "the authorization value is not a single line");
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
    curl_easy_reset(curl);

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
    Receiver rx{curl, &answer, _settings.maxAnswerBytes};

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, _settings.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, _settings.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, _settings.stallTimeoutS);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_settings.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, _settings.caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
    SetMethod(curl, request);

    const CURLcode rc = curl_easy_perform(curl);
    // The handle stays with the thread; drop what points into this frame.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    // A failed status is reported as such even when its oversized body was cut.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && rx.discard)) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (rc == CURLE_OK && status >= 200 && status <= 299) {
        if (answer.capacity() < answer.size() + kAnswerPadding) answer.reserve(answer.size() + kAnswerPadding);
        return S_OK;
      }
      Discard(answer);
      Fail(request, "HTTP status " + std::to_string(status));
      return QOR_E_WS_HTTP_STATUS(static_cast<int>(status));
    }
    Discard(answer);
    if (rx.tooLarge) {
      Fail(request, "answer larger than " + std::to_string(_settings.maxAnswerBytes) + " bytes");
      return QOR_E_WS_TOO_LARGE;
    }
    // libcurl's generic text only: its detailed message may quote the host.
    const std::string reason = std::string(curl_easy_strerror(rc)) + " (curl error " + std::to_string(rc) + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      Fail(request, "timed out: " + reason);
      return QOR_E_WS_TIMEOUT;
    }
    Fail(request, "transport failure: " + reason);
    return QOR_E_WS_TRANSPORT;
  }

 private:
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

  // Releases the memory of an answer that is not kept.
  static void Discard(std::string& answer) { std::string().swap(answer); }

  // One short line: method, path and reason; never the base URL (it may carry
  // credentials) nor the authorization value.
  static void Fail(const QORWebRequest& request, const std::string& reason) {
    std::string path = request.path.substr(0, kMaxLoggedPath);
    if (request.path.size() > kMaxLoggedPath) path += "...";
    std::string method = IsToken(request.method) ? request.method : std::string("?");
    Log(method + " " + path + ": " + reason);
  }

  const QORWebSettings _settings;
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
    } else {
      Log("QOR_WS_AUTHORIZATION_FILE cannot be read; no authorization");
    }
  }
  if (const char* v = QORGetEnv("QOR_WS_CA_BUNDLE")) s.caBundle = v;
  ReadNumber("QOR_WS_CONNECT_TIMEOUT_MS", s.connectTimeoutMs);
  ReadNumber("QOR_WS_TIMEOUT_MS", s.totalTimeoutMs);
  ReadNumber("QOR_WS_STALL_TIMEOUT_S", s.stallTimeoutS);
  ReadNumber("QOR_WS_MAX_ANSWER_BYTES", s.maxAnswerBytes);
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
  QORWebRequest request{method.Std(), path.Std(), body.Std()};
  std::string& answer = out_answer.Std();
  answer.clear();
  hr = transport->Send(request, answer);
  if (QOR_SUCCEEDED(hr) && answer.capacity() < answer.size() + kAnswerPadding) {
    answer.reserve(answer.size() + kAnswerPadding);
  }
  return hr;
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
