// The answer's header blocks as libcurl hands them over, line by line: the
// status line, the codings and length that decide how the body is read,
// Retry-After, whether a 401 asks for Negotiate; and the decoders the
// codings ask for.
#include <string>
#include <string_view>

#include "QORWebInternal.h"
#include "QORWebReceiver.h"

namespace {
using qorweb::kMaxEncodingList;
using qorweb::Receiver;
using qorweb::StartsWithNoCase;

// Longest Retry-After value kept.
constexpr size_t kMaxHeaderValue = 64;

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

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a WWW-Authenticate value offers the scheme (lower case). The
// challenges and their parameters are one comma-separated list (RFC 9110
// 11.6.1): an element that starts with a token not followed by '=' starts a
// challenge, and that token is its scheme. Quoted strings are skipped whole;
// what follows a scheme (a token68 such as a Negotiate token) is never read.
bool OffersScheme(std::string_view value, std::string_view scheme) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    const size_t start = i;
    while (i < value.size() && IsTokenChar(value[i])) ++i;
    const std::string_view name = value.substr(start, i - start);
    size_t next = i;
    while (next < value.size() && (value[next] == ' ' || value[next] == '\t')) ++next;
    const bool parameter = next < value.size() && value[next] == '=';
    if (!parameter && name.size() == scheme.size() && StartsWithNoCase(name, scheme)) return true;
    // The rest of the element, up to a comma outside a quoted string.
    bool quoted = false;
    for (; i < value.size() && (quoted || value[i] != ','); ++i) {
      if (quoted && value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        quoted = !quoted;
      }
    }
  }
  return false;
}

}  // namespace

size_t qorweb::OnHeader(char* data, size_t size, size_t count, void* user) {
  Receiver& rx = *static_cast<Receiver*>(user);
  const size_t n = size * count;
  rx.headerBytes += n;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "set-cookie:")) rx.setCookie = true;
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
    rx.unauthorized = StatusCode(line) == 401;
    rx.asksNegotiate = false;
  } else if (line == "\r\n" || line == "\n") {
    rx.inHeaderBlock = false;
    // libcurl answers a Negotiate challenge on the same transfer: another
    // answer may follow, not trailers.
    const bool challenged = rx.negotiate && rx.unauthorized && rx.asksNegotiate;
    rx.trailers = rx.sawStatusLine && !rx.interim && !challenged;
  } else if (StartsWithNoCase(line, "www-authenticate:")) {
    rx.asksNegotiate = rx.asksNegotiate || OffersScheme(Trimmed(line.substr(17)), "negotiate");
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

bool qorweb::StartDecoding(Receiver& rx) {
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
