// The proxy of the libcurl transport. Requests reach the server through a
// CONNECT tunnel, so that the proxy sees only the CONNECT request (with the
// proxy's own credentials) and the request's headers, Authorization among
// them, go to the server alone. A failure is told as the proxy's when the
// tunnel was refused or never set up.
#include "QORWebProxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "QORWebInternal.h"

namespace {
using qorweb::StartsWithNoCase;
using Kind = QORWebFailure::Kind;
using Detail = QORWebFailure::Detail;

constexpr size_t kMaxProxyUrl = 2048;

// A URL parsed by libcurl, freed with its parts.
class ParsedUrl {
 public:
  ParsedUrl(const std::string& url, unsigned int flags) : _u(curl_url()) {
    _ok = _u && curl_url_set(_u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
  }
  ~ParsedUrl() { curl_url_cleanup(_u); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  bool Ok() const { return _ok; }
  // Whether the part is there, its text in `out`.
  bool Get(CURLUPart part, std::string& out, unsigned int flags = 0) const {
    char* text = nullptr;
    const bool there = _ok && curl_url_get(_u, part, &text, flags) == CURLUE_OK && text;
    out = there ? text : "";
    curl_free(text);
    return there;
  }

 private:
  CURLU* _u;
  bool _ok = false;
};

// Why QOR_WS_PROXY cannot be used, or "". The value is never quoted: it may
// carry credentials.
std::string ProxyUrlProblem(const std::string& url) {
  const char* form = " (expected http://host:port or https://host:port)";
  const size_t scheme = StartsWithNoCase(url, "http://") ? 7 : StartsWithNoCase(url, "https://") ? 8 : 0;
  if (scheme == 0 || url.size() == scheme) return std::string("QOR_WS_PROXY is not an http or https URL") + form;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return "QOR_WS_PROXY holds a blank or a control character";
  }
  if (url.size() > kMaxProxyUrl) return "QOR_WS_PROXY is longer than " + std::to_string(kMaxProxyUrl) + " bytes";
  const ParsedUrl parsed(url, 0);
  if (!parsed.Ok()) return "QOR_WS_PROXY is not a valid URL";
  std::string part;
  if (parsed.Get(CURLUPART_USER, part) || parsed.Get(CURLUPART_PASSWORD, part)) {
    return "QOR_WS_PROXY holds user information (proxy credentials belong in QOR_WS_PROXY_USER_FILE)";
  }
  if (!parsed.Get(CURLUPART_PORT, part)) return std::string("QOR_WS_PROXY names no port") + form;
  const bool path = parsed.Get(CURLUPART_PATH, part) && part != "/";
  if (path || parsed.Get(CURLUPART_QUERY, part) || parsed.Get(CURLUPART_FRAGMENT, part)) {
    return std::string("QOR_WS_PROXY holds a path, a query or a fragment") + form;
  }
  return std::string();
}

bool HoldsControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

const char* Env(const char* name) {
  const char* value = QORGetEnv(name);
  // libcurl takes an empty variable as unset.
  return value && *value ? value : nullptr;
}

// Whether `bits` leading bits of the two addresses are equal.
bool SamePrefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
  const unsigned bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

// Whether the address `host` lies in the network `token` ("10.0.0.0/8",
// "::1"; a whole address without a length).
bool InNetwork(int family, const unsigned char* host, std::string_view token) {
  const size_t slash = token.find('/');
  const std::string address(token.substr(0, slash));
  const unsigned whole = family == AF_INET ? 32 : 128;
  unsigned bits = whole;
  if (slash != std::string_view::npos) {
    bits = 0;
    for (char c : token.substr(slash + 1)) {
      if (c < '0' || c > '9' || bits > whole) return false;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits == 0) bits = whole;
  }
  unsigned char network[16];
  return bits <= whole && inet_pton(family, address.c_str(), network) == 1 && SamePrefix(host, network, bits);
}

// Whether a name of the no_proxy list matches the host name: the name
// itself or a domain that holds it, ignoring case, a leading dot of the
// pattern and a trailing dot of either.
bool NameMatches(std::string_view name, std::string_view token) {
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.empty() || token.size() > name.size()) return false;
  const size_t start = name.size() - token.size();
  return (start == 0 || name[start - 1] == '.') && StartsWithNoCase(name.substr(start), std::string(token).c_str());
}

// Whether the no_proxy list exempts the host, as libcurl reads the list:
// "*" alone exempts every host; otherwise patterns apart by commas or
// blanks, addresses with an optional prefix length for an address host.
bool Exempt(std::string name, const char* list) {
  if (!list || !*list || name.empty()) return false;
  if (std::strcmp(list, "*") == 0) return true;
  int family = 0;
  unsigned char address[16];
  if (name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (inet_pton(AF_INET6, name.c_str(), address) == 1) family = AF_INET6;
  } else if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    family = AF_INET;
  } else if (name.back() == '.') {
    name.pop_back();
  }
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string_view text(list);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find_first_of(", \t", at);
    const std::string_view token = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (token.empty()) continue;
    if (family != 0 ? InNetwork(family, address, token) : NameMatches(lower, token)) return true;
  }
  return false;
}

// What the CONNECT request failed of, for a record that turns out to be the
// proxy's.
void ProxyWords(CURL* curl, CURLcode rc, QORWebAttempt& attempt) {
  QORWebFailure& f = attempt.failure;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
    attempt.end = QORWebAttempt::End::Other;
    f.kind = Kind::Connect;
    f.detail = Detail::NameNotResolved;
    f.reason = "the proxy's host name could not be resolved";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    f.reason = "the connection to the proxy was refused or could not be made";
  } else if (f.detail == Detail::ConnectTimeout) {
    f.reason = "connecting through the proxy took too long";
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // The proxy's own verification result, not the server's.
    long verifyResult = 0;
    curl_easy_getinfo(curl, CURLINFO_PROXY_SSL_VERIFYRESULT, &verifyResult);
    std::string words = qorweb::CertificateWords(verifyResult);
    const std::string server = "the server's";
    if (words.rfind(server, 0) == 0) words.replace(0, server.size(), "the proxy's");
    f.reason = "TLS: " + words + " (curl error " + std::to_string(rc) + ")";
  } else if (f.detail == Detail::Tls) {
    f.reason = "TLS with the proxy: " + f.reason;
  } else if (f.detail == Detail::Cut) {
    f.reason = "the proxy closed the connection before answering the CONNECT request";
  } else {
    f.reason = "at the proxy: " + f.reason;
  }
}
}  // namespace

void qorweb::ReadProxySettings(const std::function<const char*(const char*)>& get, QORWebSettings& s) {
  if (const char* v = get("QOR_WS_PROXY")) s.proxy = v;
  if (const char* file = get("QOR_WS_PROXY_USER_FILE")) {
    std::string problem = ReadCredentialFile("QOR_WS_PROXY_USER_FILE", file, s.proxyCredentials);
    if (s.invalid.empty()) s.invalid = std::move(problem);
  }
  if (const char* v = get("QOR_WS_PROXY_CA_BUNDLE")) {
    s.proxyCaBundle = v;
    if (s.invalid.empty()) s.invalid = CaBundleProblem("QOR_WS_PROXY_CA_BUNDLE", s.proxyCaBundle);
  }
}

std::string qorweb::ProxyProblem(const QORWebSettings& s) {
  if (!s.proxy.empty()) {
    if (std::string url = ProxyUrlProblem(s.proxy); !url.empty()) return url;
  }
  if (!s.proxyCredentials.empty()) {
    if (HoldsControl(s.proxyCredentials)) return "QOR_WS_PROXY_USER_FILE holds a control character in its first line";
    const size_t colon = s.proxyCredentials.find(':');
    if (colon == std::string::npos || colon == 0) return "QOR_WS_PROXY_USER_FILE's first line is not user:password";
  }
  return CaBundleProblem("QOR_WS_PROXY_CA_BUNDLE", s.proxyCaBundle);
}

void qorweb::ConfigureProxy(CURL* curl, const QORWebSettings& s) {
  // Through any proxy, http:// included: a tunnel, and the request's
  // headers for the server only.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!s.proxyCaBundle.empty()) curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, s.proxyCaBundle.c_str());
  if (!s.proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, s.proxy.c_str());
    // The proxy set for this library serves every request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  }
  const size_t colon = s.proxyCredentials.find(':');
  if (colon != std::string::npos) {
    // libcurl copies both; the user name and the password are taken apart
    // here, so that neither is read for options or escapes.
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, s.proxyCredentials.substr(0, colon).c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, s.proxyCredentials.substr(colon + 1).c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

std::string qorweb::ProxyFor(const QORWebSettings& s, const std::string& url) {
  if (!s.proxy.empty()) return s.proxy;
  const ParsedUrl parsed(url, 0);
  std::string scheme, host;
  if (!parsed.Get(CURLUPART_SCHEME, scheme) || !parsed.Get(CURLUPART_HOST, host)) return std::string();
  const char* noProxy = Env("no_proxy");
  if (Exempt(host, noProxy ? noProxy : Env("NO_PROXY"))) return std::string();
  // http_proxy is read in lower case only, as libcurl does.
  const char* proxy = nullptr;
  if (StartsWithNoCase(scheme, "https")) {
    proxy = Env("https_proxy");
    if (!proxy) proxy = Env("HTTPS_PROXY");
  } else {
    proxy = Env("http_proxy");
  }
  if (!proxy) proxy = Env("all_proxy");
  if (!proxy) proxy = Env("ALL_PROXY");
  return proxy ? proxy : std::string();
}

std::string qorweb::ProxyHostAndPort(const std::string& proxy) {
  const std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  const ParsedUrl parsed(url, CURLU_NON_SUPPORT_SCHEME);
  std::string host, port;
  if (!parsed.Get(CURLUPART_HOST, host)) return std::string();
  if (!parsed.Get(CURLUPART_PORT, port)) port = StartsWithNoCase(url, "https://") ? "443" : "1080";
  return host + ":" + port;
}

void qorweb::AttributeToProxy(const Exchange& x, QORWebAttempt& attempt) {
  const std::string proxy = ProxyFor(x.settings, x.url);
  if (proxy.empty()) return;
  const std::string where = ProxyHostAndPort(proxy);
  long code = 0;
  curl_easy_getinfo(x.curl, CURLINFO_HTTP_CONNECTCODE, &code);
  if (code != 0 && (code < 200 || code > 299)) {
    // The proxy's answer, not the server's: no retry, as for a refused request.
    const std::string words = "proxy refused the tunnel (" + std::to_string(code) + ")";
    Failed(attempt, QOR_E_WS_TRANSPORT, words, Kind::Connect, words);
    attempt.end = QORWebAttempt::End::Other;
    attempt.status = 0;
    attempt.failure.detail = Detail::TunnelRefused;
    attempt.failure.httpStatus = code;
    attempt.failure.where = where;
    attempt.failure.atProxy = true;
    return;
  }
  // A tunnel set up, or an answer begun: the failure is the server's. A
  // reused connection (none made) had its tunnel already.
  long connects = 0;
  curl_easy_getinfo(x.curl, CURLINFO_NUM_CONNECTS, &connects);
  const bool connecting = x.rc == CURLE_COULDNT_CONNECT || x.rc == CURLE_COULDNT_RESOLVE_PROXY ||
                          attempt.failure.detail == Detail::ConnectTimeout;
  if (code != 0 || x.rx.headerBytes > 0 || (connects == 0 && !connecting)) return;
  ProxyWords(x.curl, x.rc, attempt);
  attempt.failure.where = where;
  attempt.failure.atProxy = true;
  attempt.reason = "proxy " + where + ": " + attempt.reason;
}
