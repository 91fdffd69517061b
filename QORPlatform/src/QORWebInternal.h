// Shared pieces of the web-service layer's files: the settings check, the
// libcurl transport's maker, and the log with its redaction. Internal to the
// stand-in platform (not exported).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "QORWebTransport.h"

namespace qorweb {

// Room left after the answer text so that the JSON parser can read it in place.
constexpr size_t kAnswerPadding = 64;
// Largest answer buffer a thread keeps for its next call.
constexpr size_t kMaxKeptAnswer = size_t(64) << 20;
// Longest time any setting or Retry-After may ask for.
constexpr long long kMaxTimeoutMs = 24LL * 3600 * 1000;

// Whether `text` starts with `prefix` (lower case), ignoring ASCII case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Why the settings cannot be used, naming the setting and never a value, or
// "": covers settings a host builds itself as well as the environment's.
std::string SettingsProblem(const QORWebSettings& settings);

// Reads a file a setting names into `text`, within bounds: only a regular
// file (a FIFO, a device or a directory could block or never end), at most
// `limit` bytes. Its room is taken once, from the file's size, so that its
// bytes are never copied (a key's can be wiped where they lie). Why it cannot
// be used ("cannot be read", "is not a regular file", "is larger than N
// bytes", "changed while it was read"), or "".
std::string ReadRegularFile(const std::string& path, size_t limit, std::string& text);
// Reads a credential file as QOR_WS_AUTHORIZATION_FILE is read: the first
// line of a regular file of at most 64 KiB, without its line end and
// trailing blanks, non-empty and without control characters. Returns why it
// cannot be used, naming `setting` and never the value, or "" with the line
// in `credential`.
std::string ReadCredentialFile(const char* setting, const char* path, std::string& credential);
// Why a CA bundle path cannot be used, naming `setting`, or "": a path that
// exists and is not a regular file.
std::string CaBundleProblem(const char* setting, const std::string& path);

// The URL of a request: the base URL and the path joined by exactly one
// slash, whatever slashes end the one or begin the other. The one place
// where the two meet.
std::string JoinUrl(std::string_view baseUrl, std::string_view path);

// One libcurl exchange per attempt: no retry, no log line.
std::shared_ptr<QORWebTransport> MakeCurlTransport(const QORWebSettings& settings);
// The credential layer over `inner` (QORWebCredentials.cpp): the provider's
// value in every request, asked again once after a 401; `totalTimeoutMs`
// bounds a call, the provider included.
std::shared_ptr<QORWebTransport> WithCredentials(std::shared_ptr<QORWebTransport> inner,
                                                 const QORWebCredentials& credentials, long long totalTimeoutMs);

// RFC 9110 token characters: anything else in a method could split the
// request line.
bool IsToken(const std::string& text);

// What of a request a log or trace line may quote: its method (when a token)
// and its path, cut short. Never the base URL (it may carry credentials) nor
// the authorization value.
std::string LoggedRequest(const QORWebRequest& request);
// The one log line of a failed call: the request as LoggedRequest quotes it
// and the reason.
void LogFailure(const QORWebRequest& request, const std::string& reason);
// The trace line of a retry.
void TraceRetry(const QORWebRequest& request, int retry, int retries, const std::string& reason, long long waitMs);
// A trace line about the request: what LoggedRequest quotes, then `text`.
void TraceNote(const QORWebRequest& request, const std::string& text);
// "host:port" of a URL, or "".
std::string HostAndPort(const std::string& url);
// The URL without user information, query or fragment, or "".
std::string UrlWithoutQuery(const std::string& url);
// A failure record of the kind, with the reason.
QORWebFailure FailureOf(QORWebFailure::Kind kind, std::string reason);
// The record of a failure known only by its result (one attempt).
QORWebFailure FailureFromResult(HRESULT hr);
// Fills `attempt` as cancelled in `phase`; returns QOR_E_WS_CANCELLED.
HRESULT Cancelled(QORWebAttempt& attempt, QORWebFailure::Phase phase);

}  // namespace qorweb
