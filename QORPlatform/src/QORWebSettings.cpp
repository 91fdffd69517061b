// Settings of the HTTP transport: reading every QOR_WS_* variable and
// checking every value, whoever built the settings.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QORWebClientCertificate.h"
#include "QORWebCookies.h"
#include "QORWebInternal.h"
#include "QORWebNegotiate.h"
#include "QORWebProxy.h"
#include "QORWebTransport.h"

namespace {
using qorweb::kMaxTimeoutMs;
using qorweb::StartsWithNoCase;

constexpr long long kMaxAnswerLimit = 1LL << 40;
constexpr int kMaxRetries = 10;

struct NumberRange {
  const char* name;
  long long min, max;
};
constexpr NumberRange kConnectTimeoutRange{"QOR_WS_CONNECT_TIMEOUT_MS", 1, kMaxTimeoutMs};
constexpr NumberRange kTotalTimeoutRange{"QOR_WS_TIMEOUT_MS", 1, kMaxTimeoutMs};
constexpr NumberRange kStallTimeoutRange{"QOR_WS_STALL_TIMEOUT_S", 1, 24LL * 3600};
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

// Largest credential file read.
constexpr size_t kMaxCredentialFile = size_t(64) << 10;

bool HoldsControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The first line of the credential file, without its line end and trailing
// blanks, read within bounds: only a regular file (a FIFO, a device or a
// directory could block or never end), at most 64 KiB. Returns why it cannot
// be used, naming the setting and never the value, or "".
std::string qorweb::ReadRegularFile(const std::string& path, size_t limit, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot be read";
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = "cannot be read";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "is not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > limit) {
    problem = "is larger than " + std::to_string(limit) + " bytes";
  } else {
    // One byte more than the file holds tells a file that grew meanwhile.
    text.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = "cannot be read";
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (problem.empty() && got > static_cast<size_t>(st.st_size)) problem = "changed while it was read";
    text.resize(std::min(got, static_cast<size_t>(st.st_size)));
  }
  close(fd);
  return problem;
}

std::string qorweb::ReadCredentialFile(const char* setting, const char* path, std::string& credential) {
  const std::string name = setting;
  std::string text;
  const std::string problem = ReadRegularFile(path, kMaxCredentialFile, text);
  if (!problem.empty()) return name + " " + problem;
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Requests must not go out without the credential the user meant to send.
  if (line.empty()) return name + " cannot be read or its first line is empty";
  if (HoldsControl(line)) return name + " holds a control character in its first line";
  credential = std::move(line);
  return std::string();
}

namespace {

// Whether libcurl's own parser takes the text as a URL ("http://[::1" is
// not one): a base URL it refuses fails every request.
bool ParsesAsUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  const bool ok = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  return ok;
}

// Longest base URL taken: longer ones are mistakes, not servers.
constexpr size_t kMaxBaseUrl = 2048;

// What a log line says of a base URL's fault.
std::string BaseUrlProblem(const std::string& url) {
  using Fault = QORWebSettings::UrlFault;
  switch (QORWebSettings::CheckBaseUrl(url)) {
    case Fault::None:
      return std::string();
    case Fault::Empty:
      return "no base URL configured (QOR_WS_BASE_URL)";
    case Fault::NotHttp:
      return "QOR_WS_BASE_URL is not an http or https URL";
    case Fault::BlankOrControl:
      return "QOR_WS_BASE_URL holds a blank or a control character";
    case Fault::TooLong:
      return "QOR_WS_BASE_URL is longer than " + std::to_string(kMaxBaseUrl) + " bytes";
    case Fault::QueryOrFragment:
      return "QOR_WS_BASE_URL holds a query or a fragment ('?' or '#')";
    case Fault::Unparsable:
      break;
  }
  return "QOR_WS_BASE_URL is not a valid URL";
}

}  // namespace

// Why the CA bundle cannot be used, or "". libcurl reads it with a
// blocking open: a FIFO would hold the request past every timeout, and a
// directory or a device fails only after connecting. A path that does not
// exist is left to libcurl, which names it a TLS failure.
std::string qorweb::CaBundleProblem(const char* setting, const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  return std::string(setting) + " is not a regular file";
}

namespace {

// Why the settings cannot be used, or "": covers settings a host builds
// itself as well as those read from the environment.
std::string Problem(const QORWebSettings& s) {
  if (!s.invalid.empty()) return s.invalid;
  if (std::string url = BaseUrlProblem(s.baseUrl); !url.empty()) return url;
  if (HoldsControl(s.authorization)) return "the authorization value holds a control character";
  if (std::string sso = qorweb::NegotiateConflict(s, nullptr); !sso.empty()) return sso;
  if (std::string ca = qorweb::CaBundleProblem("QOR_WS_CA_BUNDLE", s.caBundle); !ca.empty()) return ca;
  if (std::string cert = qorweb::ClientCertificateProblem(s); !cert.empty()) return cert;
  if (std::string cookies = qorweb::CookieSettingsProblem(s); !cookies.empty()) return cookies;
  if (std::string proxy = qorweb::ProxyProblem(s); !proxy.empty()) return proxy;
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
}  // namespace

std::string qorweb::SettingsProblem(const QORWebSettings& settings) { return Problem(settings); }

std::string QORWebSettings::Problem() const { return ::Problem(*this); }

QORWebSettings::UrlFault QORWebSettings::CheckBaseUrl(const std::string& url) {
  if (url.empty()) return UrlFault::Empty;
  const size_t scheme = StartsWithNoCase(url, "http://") ? 7 : StartsWithNoCase(url, "https://") ? 8 : 0;
  if (scheme == 0 || url.size() == scheme) return UrlFault::NotHttp;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return UrlFault::BlankOrControl;
  }
  if (url.size() > kMaxBaseUrl) return UrlFault::TooLong;
  if (url.find_first_of("?#") != std::string::npos) return UrlFault::QueryOrFragment;
  return ParsesAsUrl(url) ? UrlFault::None : UrlFault::Unparsable;
}

std::string QORWebSettings::ReadAuthorizationFile(const std::string& path, std::string& out_authorization) {
  return qorweb::ReadCredentialFile("QOR_WS_AUTHORIZATION_FILE", path.c_str(), out_authorization);
}

std::string QORWebSettings::ReadKeyPasswordFile(const std::string& path, std::string& out_password) {
  return qorweb::ReadCredentialFile("QOR_WS_CLIENT_KEY_PASSWORD_FILE", path.c_str(), out_password);
}

std::string qorweb::JoinUrl(std::string_view baseUrl, std::string_view path) {
  if (path.empty()) return std::string(baseUrl);
  const size_t scheme = baseUrl.find("://");
  const size_t keep = scheme == std::string_view::npos ? 0 : scheme + 3;
  while (baseUrl.size() > keep && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url;
  url.reserve(baseUrl.size() + 1 + path.size());
  url.append(baseUrl).push_back('/');
  url.append(path);
  return url;
}

QORWebSettings QORWebSettings::FromEnvironment() { return FromEnvironment(std::vector<std::string>()); }

QORWebSettings QORWebSettings::FromEnvironment(const std::vector<std::string>& unread) {
  auto get = [&unread](const char* name) -> const char* {
    return std::find(unread.begin(), unread.end(), name) == unread.end() ? QORGetEnv(name) : nullptr;
  };
  QORWebSettings s;
  // The base URL's faults are named when the settings are used (Problem).
  if (const char* v = get("QOR_WS_BASE_URL")) s.baseUrl = v;
  const char* auth = get("QOR_WS_AUTHORIZATION");
  const char* credentialFrom = nullptr;
  if (auth && *auth) {
    s.authorization = auth;
    credentialFrom = "QOR_WS_AUTHORIZATION";
    if (HoldsControl(s.authorization)) s.invalid = "QOR_WS_AUTHORIZATION holds a control character";
  } else if (const char* file = get("QOR_WS_AUTHORIZATION_FILE")) {
    s.invalid = qorweb::ReadCredentialFile("QOR_WS_AUTHORIZATION_FILE", file, s.authorization);
    credentialFrom = "QOR_WS_AUTHORIZATION_FILE";
  }
  if (const char* method = get("QOR_WS_AUTH")) {
    std::string problem = qorweb::ReadAuthMethod(method, s.negotiate);
    if (problem.empty()) problem = qorweb::NegotiateConflict(s, credentialFrom);
    if (s.invalid.empty()) s.invalid = std::move(problem);
  }
  if (const char* v = get("QOR_WS_CA_BUNDLE")) {
    s.caBundle = v;
    if (s.invalid.empty()) s.invalid = qorweb::CaBundleProblem("QOR_WS_CA_BUNDLE", s.caBundle);
  }
  if (const char* v = get("QOR_WS_CLIENT_CERT")) s.clientCert = v;
  if (const char* v = get("QOR_WS_CLIENT_KEY")) s.clientKey = v;
  if (const char* file = get("QOR_WS_CLIENT_KEY_PASSWORD_FILE")) {
    std::string problem = qorweb::ReadCredentialFile("QOR_WS_CLIENT_KEY_PASSWORD_FILE", file, s.clientKeyPassword);
    if (s.invalid.empty()) s.invalid = std::move(problem);
  }
  if (const char* v = get("QOR_WS_COOKIE_FILE")) s.cookieFile = v;
  if (const char* v = get("QOR_WS_COOKIE_JAR")) s.cookieJar = v;
  if (s.invalid.empty()) s.invalid = qorweb::CookieSettingsProblem(s);
  qorweb::ReadProxySettings(get, s);
  auto number = [&](const NumberRange& range, auto& value) {
    if (get(range.name)) ReadNumber(range, value, s.invalid);
  };
  number(kConnectTimeoutRange, s.connectTimeoutMs);
  number(kTotalTimeoutRange, s.totalTimeoutMs);
  number(kStallTimeoutRange, s.stallTimeoutS);
  number(kMaxAnswerRange, s.maxAnswerBytes);
  number(kRetriesRange, s.retries);
  int compression = s.compression ? 1 : 0;
  number(kCompressionRange, compression);
  s.compression = compression != 0;
  return s;
}
