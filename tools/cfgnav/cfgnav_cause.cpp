#include "cfgnav_cause.h"

#include <cstdio>

#include "QORResultNames.h"
#include "QORSystem.h"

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

std::string WebCause(const QORWebFailure& f) {
  using Detail = QORWebFailure::Detail;
  using Kind = QORWebFailure::Kind;
  const std::string from = f.where.empty() ? "" : " from " + f.where;
  switch (f.kind == Kind::Http ? Detail::HttpStatus : f.detail) {
    case Detail::NameNotResolved:
      return "cannot resolve the host " + HostOf(f.where) + Attempts(f.attempts);
    case Detail::Refused:
      return "cannot connect to " + f.where + Attempts(f.attempts);
    case Detail::ConnectTimeout:
      return "cannot connect to " + f.where + " within " + Seconds(f.timeoutMs) + Attempts(f.attempts);
    case Detail::Stalled:
      return "the answer stalled for " + Seconds(f.timeoutMs) + from + Attempts(f.attempts);
    case Detail::HttpStatus:
      return "HTTP " + std::to_string(f.httpStatus) + (f.reason.empty() ? "" : " " + f.reason) + from +
             Attempts(f.attempts);
    default:
      break;
  }
  if (f.kind == Kind::Connect) return "cannot connect to " + f.where + Attempts(f.attempts);
  if (f.kind == Kind::Timeout) return "no answer within " + Seconds(f.timeoutMs) + from + Attempts(f.attempts);
  return f.reason + Attempts(f.attempts);
}

}  // namespace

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
