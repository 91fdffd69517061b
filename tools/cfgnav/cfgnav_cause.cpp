#include "cfgnav_cause.h"

#include <cstdio>

#include "QOROmxJson.h"
#include "QORResultNames.h"
#include "QORSystem.h"
#include "cfgnav_output.h"

namespace cfgnav {
namespace {

// "30 s", "2.5 s", "0.2 s": as precise as a user needs (a deadline passed
// a millisecond early shows as the limit that was set); a limit of a few
// milliseconds, which that would show as "0 s", in milliseconds.
std::string Seconds(long ms) {
  if (ms > 0 && ms < 10) return std::to_string(ms) + " ms";
  char text[32];
  const double s = static_cast<double>(ms) / 1000.0;
  std::snprintf(text, sizeof text, ms >= 10000 ? "%.0f" : ms >= 1000 ? "%.1f" : "%.2f", s);
  std::string out = text;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + " s";
}

// " (URL)", or "" for none.
std::string At(const std::string& where) { return where.empty() ? "" : " (" + where + ")"; }

std::string Attempts(int attempts) { return attempts > 1 ? " (" + std::to_string(attempts) + " attempts)" : ""; }

// The host of "host:port".
std::string HostOf(const std::string& where) {
  const size_t colon = where.rfind(':');
  return colon == std::string::npos ? where : where.substr(0, colon);
}

// The member named by a message such as "MapGetValue resources failed".
std::string MemberNamed(const std::vector<std::string>& messages) {
  static const std::string kMarker = "MapGetValue ";
  for (const std::string& m : messages) {
    const size_t at = m.find(kMarker);
    if (at == std::string::npos) continue;
    const size_t start = at + kMarker.size(), end = m.find(' ', start);
    if (end != std::string::npos && end > start) return m.substr(start, end - start);
  }
  return std::string();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The body as the server sent it, from the record's escaped form (\t \n
// \r \\, \xHH, \u{XXXX}); an escape that is not one of those is kept as
// it is.
std::string Unescaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[i + 1];
    if (e == 't' || e == 'n' || e == 'r' || e == '\\') {
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : '\\';
      ++i;
    } else if (e == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else if (e == 'u' && i + 2 < text.size() && text[i + 2] == '{') {
      const size_t close = text.find('}', i + 3);
      unsigned long cp = 0;
      bool ok = close != std::string::npos && close > i + 3 && close - (i + 3) <= 6;
      for (size_t k = i + 3; ok && k < close; ++k) {
        ok = HexDigit(text[k]) >= 0;
        cp = cp * 16 + static_cast<unsigned long>(HexDigit(text[k]));
      }
      if (ok && cp <= 0x10FFFF) {
        AppendUtf8(out, cp);
        i = close;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// The first line of `text` that is not blank, without its surrounding blanks.
std::string FirstLine(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    size_t a = start, b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b > a) return text.substr(a, b - a);
    start = end + 1;
  }
  return std::string();
}

// The text of the member `key` of the JSON object `root` (or of its
// "message" when the member is an object); "" when there is none.
std::string MemberText(const QOROmxAny& root, const char* key) {
  QOROmxAny member;
  if (root.MapGetValue(QOROmxKeyString(key), member) != S_OK) return std::string();
  if (member.IsObject() && std::string(key) == "error") return MemberText(member, "message");
  QORUnicodeString text;
  if (!member.IsString() || member.TryGetString(text) != S_OK) return std::string();
  return std::string(text.View());
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A failure at the proxy, which the user tells apart from the server's.
std::string ProxyCause(const QORWebFailure& f) {
  using Detail = QORWebFailure::Detail;
  const std::string proxy = f.where.empty() ? "the proxy" : "the proxy " + f.where;
  switch (f.detail) {
    case Detail::TunnelRefused:
      return proxy + " refused the tunnel to the server (" + std::to_string(f.httpStatus) + ")" + Attempts(f.attempts);
    case Detail::NameNotResolved:
      return "cannot resolve the proxy's host " + HostOf(f.where) + Attempts(f.attempts);
    case Detail::Refused:
      return "cannot connect to " + proxy + Attempts(f.attempts);
    case Detail::ConnectTimeout:
      return "cannot connect through " + proxy + " within " + Seconds(f.timeoutMs) + Attempts(f.attempts);
    default:
      return (f.where.empty() ? "proxy" : "proxy " + f.where) + ": " + f.reason + Attempts(f.attempts);
  }
}

// A failure of the client certificate, in the user's terms; "" for another.
std::string CertificateCause(const QORWebFailure& f) {
  using Detail = QORWebFailure::Detail;
  // Where it was said: the URL of a web server's page, or the host of a TLS
  // alert.
  const std::string at = f.where.empty() ? "" : " (" + f.where + ")";
  switch (f.detail) {
    case Detail::ClientCertificateMissing:
      return "the server requires a client certificate and none was sent" + at + "; give one with --cert and --key";
    case Detail::ClientCertificateRefused:
      return (f.kind == QORWebFailure::Kind::Http ? std::string("the server refused the client certificate")
                                                  : f.reason) +
             at;
    case Detail::ClientCertificateUnusable:
      // Nothing was sent: where it would have gone does not matter.
      return f.reason;
    default:
      return std::string();
  }
}

std::string WebCause(const QORWebFailure& f) {
  using Detail = QORWebFailure::Detail;
  using Kind = QORWebFailure::Kind;
  if (f.atProxy) return ProxyCause(f);
  if (std::string certificate = CertificateCause(f); !certificate.empty()) return certificate + Attempts(f.attempts);
  const std::string from = f.where.empty() ? "" : " from " + f.where;
  const bool singleSignOn =
      f.detail == Detail::NegotiateNoTicket || f.detail == Detail::NegotiateRefused || f.detail == Detail::NegotiateOff;
  switch (f.kind == Kind::Http && !singleSignOn ? Detail::HttpStatus : f.detail) {
    // The result's name (HTTP 401) follows: the words say what to do.
    case Detail::NegotiateOff:
      return "the server asks for Kerberos single sign-on (Negotiate): use --negotiate" + At(f.where);
    case Detail::NegotiateNoTicket:
    case Detail::NegotiateRefused:
      return f.reason + At(f.where);
    case Detail::NameNotResolved:
      return "cannot resolve the host " + HostOf(f.where) + Attempts(f.attempts);
    case Detail::Refused:
      return "cannot connect to " + f.where + Attempts(f.attempts);
    case Detail::ConnectTimeout:
      return "cannot connect to " + f.where + " within " + Seconds(f.timeoutMs) + Attempts(f.attempts);
    case Detail::Stalled:
      return "the answer stalled for " + Seconds(f.timeoutMs) + from + Attempts(f.attempts);
    case Detail::HttpStatus: {
      const std::string words = ServersWords(f);
      return "HTTP " + std::to_string(f.httpStatus) + (f.reason.empty() ? "" : " " + f.reason) + from +
             Attempts(f.attempts) + (words.empty() ? "" : ": " + words);
    }
    default:
      break;
  }
  // The provider's own words, which never hold a secret: the token command's
  // exit status, or what was wrong with its output.
  if (f.kind == Kind::Credential) return f.reason;
  if (f.kind == Kind::Connect) return "cannot connect to " + f.where + Attempts(f.attempts);
  if (f.kind == Kind::Timeout) return "no answer within " + Seconds(f.timeoutMs) + from + Attempts(f.attempts);
  return f.reason + Attempts(f.attempts);
}

}  // namespace

std::string ServersWords(const QORWebFailure& failure) {
  if (failure.httpBody.empty()) return std::string();
  const std::string body = Unescaped(failure.httpBody);
  const std::string type = Lower(failure.contentType.substr(0, failure.contentType.find(';')));
  size_t lead = 0;
  while (lead < body.size() && (body[lead] == ' ' || body[lead] == '\t' || body[lead] == '\r' || body[lead] == '\n'))
    ++lead;
  const bool json = type.find("json") != std::string::npos || (type.empty() && lead < body.size() && body[lead] == '{');
  std::string words;
  if (json) {
    const QORUnicodeString text(body);
    QOROmxAny root;
    if (QOROmxJson().parse(QOROmxUTF8String(text), root) != S_OK || !root.IsObject()) return std::string();
    words = MemberText(root, "message");
    if (words.empty()) words = MemberText(root, "error");
    words = FirstLine(words);
  } else if (type.empty() || (type.rfind("text/", 0) == 0 && type != "text/html")) {
    if (lead < body.size() && body[lead] == '<') return std::string();
    words = FirstLine(body);
  }
  return words.empty() ? std::string() : Printable(words, 200);
}

std::string Cause(int32_t rc, const QORWebFailure& failure, const std::vector<std::string>& messages) {
  // A record without words (a transport that did not describe its failure)
  // says no more than the result.
  using Kind = QORWebFailure::Kind;
  const bool described = failure.kind == Kind::Http || !failure.reason.empty() || !failure.where.empty();
  if (failure.kind != Kind::None && described) return WebCause(failure);
  const std::string member = MemberNamed(messages);
  if (rc == QOR_E_JSON_NOT_FOUND && !member.empty()) return "the answer lacks \"" + member + "\"";
  if (rc == QOR_E_JSON_TYPE && !member.empty()) return "\"" + member + "\" in the answer has the wrong type";
  return QORResultDescription(rc);
}

}  // namespace cfgnav
