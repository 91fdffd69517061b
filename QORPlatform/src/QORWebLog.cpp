// The log and trace lines of the web-service layer, and what of a request
// and its URL they may quote: never the base URL's user information, a query,
// nor the authorization value.
#include <curl/curl.h>

#include <string>
#include <utility>

#include "PLMCfgInTraceClass.h"
#include "QORSystem.h"
#include "QORWebInternal.h"

namespace {
// Puts together the text of web-service log and trace lines: failures go to QORPlatformLog, while
// retries and notes go to one shared trace object. All of these lines start with LoggedRequest,
// which checks the method with IsToken and shortens the path. The URL helpers leave the parsing to
// libcurl and return an empty string when it cannot parse the URL. FailureOf builds the failure
// records, and Cancelled builds on it.
const char kComponent[] = "QORCfgWebServices";
// Longest part of a request path quoted in a log line.
constexpr size_t kMaxLoggedPath = 200;

// Made on the first call and then shared; C++ guarantees that this happens once even when threads
// race here.
PLMCfgInTraceClass& Trace() {
  static PLMCfgInTraceClass trace("QORCfgWebServices", "WebServices");
  return trace;
}
}  // namespace

bool qorweb::IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    // A blank, a line end, a colon or any byte above 0x7F ends up here and fails the whole text.
    if (std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string::npos) return false;
  }
  return true;
}

std::string qorweb::LoggedRequest(const QORWebRequest& request) {
  std::string path = request.path.substr(0, kMaxLoggedPath);
  // The dots mark a cut: a path of 201 bytes is logged as its first 200 and "...".
  if (request.path.size() > kMaxLoggedPath) path += "...";
  std::string method = IsToken(request.method) ? request.method : std::string("?");
  return method + " " + path;
}

void qorweb::LogFailure(const QORWebRequest& request, const std::string& reason) {
  QORPlatformLog::Write(kComponent, LoggedRequest(request) + ": " + reason);
}

void qorweb::TraceRetry(const QORWebRequest& request, int retry, int retries, const std::string& reason,
                        long long waitMs) {
  PLMCfgInTraceClass& trace = Trace();
  // Leaves before any text is built, so an inactive trace costs no string work.
  if (!trace.IsActivated()) return;
  const std::string text = LoggedRequest(request) + ": retry " + std::to_string(retry) + " of " +
                           std::to_string(retries) + " after " + reason + "; waiting " + std::to_string(waitMs) + " ms";
  trace.beginTrace(0) << text.c_str();
  trace.endTraceWithLineNumber(0, __LINE__, "QORCfgWebServices.cpp");
}

void qorweb::TraceNote(const QORWebRequest& request, const std::string& text) {
  PLMCfgInTraceClass& trace = Trace();
  if (!trace.IsActivated()) return;
  const std::string line = LoggedRequest(request) + ": " + text;
  trace.beginTrace(0) << line.c_str();
  trace.endTraceWithLineNumber(0, __LINE__, "QORCfgWebServices.cpp");
}

std::string qorweb::HostAndPort(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string qorweb::UrlWithoutQuery(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  char* text = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
      curl_url_set(u, part, nullptr, 0);
    }
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

QORWebFailure qorweb::FailureOf(QORWebFailure::Kind kind, std::string reason) {
  QORWebFailure f;
  f.kind = kind;
  f.reason = std::move(reason);
  if (kind == QORWebFailure::Kind::TooLarge) f.detail = QORWebFailure::Detail::TooLarge;
  if (kind == QORWebFailure::Kind::Http) f.detail = QORWebFailure::Detail::HttpStatus;
  return f;
}

HRESULT qorweb::Cancelled(QORWebAttempt& attempt, QORWebFailure::Phase phase) {
  attempt.end = QORWebAttempt::End::Other;
  attempt.reason = "cancelled";
  // Replaces the whole record, so the cancel fields must be set after it.
  attempt.failure = FailureOf(QORWebFailure::Kind::Transport, "the call was cancelled");
  attempt.failure.cancelled = true;
  attempt.failure.cancelPhase = phase;
  return QOR_E_WS_CANCELLED;
}
