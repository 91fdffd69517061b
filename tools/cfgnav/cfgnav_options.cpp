/*
 * Merges command-line flags with the QOR_WS_ environment variables into one QORWebSettings, and
 * suggests a near name for a mistyped word. SettingsWith drives the first part: it tests the files
 * the flags name, reads the environment without the overridden variables, lays the flags on top,
 * then checks the result. The first problem found becomes the error, and library messages pass
 * through InFlagTerms so that they speak of what the user typed. NearestName stands apart, built
 * on the edit distance alone, and no state is kept between calls.
 */
#include "cfgnav_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cfgnav_token.h"

namespace cfgnav {
namespace {

// Ties an environment variable to the flag that overrides it. Both pointers refer to string
// literals, so entries own nothing. The variable is skipped and renamed in messages only when
// given is true.
struct FlagVariable {
  const char* variable;
  const char* flag;
  bool given;
};

// A file the settings name must be readable before any request.
std::string Unreadable(const char* flag, const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer yet would block here.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(flag) + " " + path + ": " + std::strerror(errno);
  close(fd);
  return std::string();
}

// Lower case is left out on purpose of the test: only capitals, digits and underscore can continue
// a variable's name, so a space, colon or lower-case letter ends it.
bool NameCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Where the message names the variable as a whole word (QOR_WS_CLIENT_KEY
// is the start of QOR_WS_CLIENT_KEY_PASSWORD_FILE), or npos.
size_t NamedAt(const std::string& message, const char* variable) {
  const size_t length = std::strlen(variable);
  // A match inside a longer name is passed over and the search resumes one byte later, so a
  // whole-word occurrence further on is still found.
  for (size_t at = message.find(variable); at != std::string::npos; at = message.find(variable, at + 1)) {
    const size_t end = at + length;
    if ((at == 0 || !NameCharacter(message[at - 1])) && (end == message.size() || !NameCharacter(message[end])))
      return at;
  }
  return std::string::npos;
}

// The library's message names the variable; the user gave the flag.
std::string InFlagTerms(std::string message, const FlagVariable* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A variable whose flag was not given keeps its name in the message, because the value then
    // came from the environment. With --timeout given, QOR_WS_TIMEOUT_MS becomes --timeout.
    const size_t at = names[i].given ? NamedAt(message, names[i].variable) : std::string::npos;
    if (at != std::string::npos) message.replace(at, std::strlen(names[i].variable), names[i].flag);
  }
  return message;
}

// Negotiate and an authorization value, each named as the user gave it.
std::string NegotiateConflict(const SettingFlags& f) {
  const char* auth = QORGetEnv("QOR_WS_AUTHORIZATION");
  // Flags come first because they override both variables. The last name is reached by
  // elimination: the caller has already found a credential, and no flag or non-empty
  // QOR_WS_AUTHORIZATION accounts for it.
  const char* credential = !f.tokenCommand.empty() ? "--token-command"
                           : !f.tokenFile.empty()  ? "--token-file"
                           : auth && *auth         ? "QOR_WS_AUTHORIZATION"
                                                   : "QOR_WS_AUTHORIZATION_FILE";
  return std::string(f.negotiate ? "--negotiate" : "QOR_WS_AUTH=negotiate") + " and " + credential +
         " cannot be used together";
}

// Edit distance counting insertions, deletions and substitutions, with a single row of the usual
// table kept. Before round i, row[j] is the cost of turning the first i-1 characters of a into the
// first j of b.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j-1, which the loop overwrites before it is needed. For
    // "ab" and "b" the row goes from 0,1 to 1,1 to 2,1, giving a distance of 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Why a file the flags name cannot be used before anything is read, or "".
std::string FlagFilesProblem(const SettingFlags& f) {
  if (!f.tokenCommand.empty() && !f.tokenFile.empty()) return "--token-command and --token-file exclude each other";
  // The cookie jar is not in this list, so one that cannot be opened for reading raises no error
  // here.
  const std::pair<const char*, const std::string*> files[] = {{"--token-file", &f.tokenFile},
                                                              {"--cacert", &f.cacert},
                                                              {"--cert", &f.cert},
                                                              {"--key", &f.key},
                                                              {"--key-password-file", &f.keyPasswordFile},
                                                              {"--cookie-file", &f.cookieFile}};
  for (const auto& file : files) {
    if (file.second->empty()) continue;
    std::string problem = Unreadable(file.first, *file.second);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

// Puts the credential, certificate, cookie and proxy flags in their fields.
void ApplyFileFlags(const SettingFlags& f, QORWebSettings& settings) {
  if (!f.tokenFile.empty()) {
    settings.authorization.clear();
    const std::string problem = QORWebSettings::ReadAuthorizationFile(f.tokenFile, settings.authorization);
    if (!problem.empty()) settings.invalid = problem;
  }
  if (!f.tokenCommand.empty()) {
    // The command becomes the only credential source; a value left in authorization would compete
    // with it.
    settings.authorization.clear();
    settings.credentials = TokenCommandCredentials(f.tokenCommand);
  }
  if (!f.cacert.empty()) settings.caBundle = f.cacert;
  if (!f.cert.empty()) settings.clientCert = f.cert;
  if (!f.key.empty()) settings.clientKey = f.key;
  if (!f.keyPasswordFile.empty()) {
    settings.clientKeyPassword.clear();
    const std::string problem = QORWebSettings::ReadKeyPasswordFile(f.keyPasswordFile, settings.clientKeyPassword);
    // An earlier problem stands, since a single message is reported.
    if (!problem.empty() && settings.invalid.empty()) settings.invalid = problem;
  }
  if (f.negotiate) settings.negotiate = true;
  if (!f.cookieFile.empty()) settings.cookieFile = f.cookieFile;
  if (!f.cookieJar.empty()) settings.cookieJar = f.cookieJar;
  if (!f.proxy.empty()) settings.proxy = f.proxy;
}

}  // namespace

std::string NotAnHttpUrl(const std::string& url) {
  using Fault = QORWebSettings::UrlFault;
  const Fault fault = QORWebSettings::CheckBaseUrl(url);
  // Only these faults count as a wrong shape. A query, a fragment or an unparsable URL yields ""
  // here and gets its own wording in BaseUrlMessage.
  const bool shape =
      fault == Fault::Empty || fault == Fault::NotHttp || fault == Fault::BlankOrControl || fault == Fault::TooLong;
  return shape ? "not an http:// or https:// URL" : "";
}

std::string BaseUrlMessage(const std::string& url, const std::string& source) {
  using Fault = QORWebSettings::UrlFault;
  switch (QORWebSettings::CheckBaseUrl(url)) {
    case Fault::None:
      return std::string();
    case Fault::QueryOrFragment:
      return source + ": holds a query or a fragment ('?' or '#')";
    case Fault::Unparsable:
      return source + " is not a valid URL";
    default:
      return source + ": " + NotAnHttpUrl(url);
  }
}

// The caller must look at error before using the result: settings are returned even when it is
// set, and are default ones when a flag's file failed.
QORWebSettings SettingsWith(const SettingFlags& f, bool needsBaseUrl, std::string& error) {
  error = FlagFilesProblem(f);
  if (!error.empty()) return QORWebSettings();
  // Each token flag has two rows because it displaces both authorization variables. The two flags
  // exclude each other, checked above, so a variable never has two given rows.
  const FlagVariable names[] = {{"QOR_WS_BASE_URL", "--server", !f.server.empty()},
                                {"QOR_WS_AUTHORIZATION_FILE", "--token-file", !f.tokenFile.empty()},
                                {"QOR_WS_AUTHORIZATION", "--token-file", !f.tokenFile.empty()},
                                {"QOR_WS_AUTHORIZATION_FILE", "--token-command", !f.tokenCommand.empty()},
                                {"QOR_WS_AUTHORIZATION", "--token-command", !f.tokenCommand.empty()},
                                {"QOR_WS_CA_BUNDLE", "--cacert", !f.cacert.empty()},
                                {"QOR_WS_CLIENT_CERT", "--cert", !f.cert.empty()},
                                {"QOR_WS_CLIENT_KEY_PASSWORD_FILE", "--key-password-file", !f.keyPasswordFile.empty()},
                                {"QOR_WS_CLIENT_KEY", "--key", !f.key.empty()},
                                {"QOR_WS_AUTH", "--negotiate", f.negotiate},
                                {"QOR_WS_COOKIE_FILE", "--cookie-file", !f.cookieFile.empty()},
                                {"QOR_WS_COOKIE_JAR", "--cookie-jar", !f.cookieJar.empty()},
                                {"QOR_WS_PROXY", "--proxy", !f.proxy.empty()},
                                {"QOR_WS_RETRIES", "--retries", f.retries >= 0},
                                {"QOR_WS_TIMEOUT_MS", "--timeout", f.timeoutMs > 0},
                                {"QOR_WS_CONNECT_TIMEOUT_MS", "--connect-timeout", f.connectTimeoutMs > 0}};
  // A variable whose flag is given is not read: the flag takes its place.
  std::vector<std::string> unread;
  for (const FlagVariable& n : names) {
    if (n.given) unread.emplace_back(n.variable);
  }
  QORWebSettings settings = QORWebSettings::FromEnvironment(unread);
  if (!f.server.empty()) settings.baseUrl = f.server;
  ApplyFileFlags(f, settings);
  // Zero is a real value for retries, so only a negative one means not given; for the timeouts
  // zero already does.
  if (f.retries >= 0) settings.retries = f.retries;
  if (f.timeoutMs > 0) settings.totalTimeoutMs = f.timeoutMs;
  if (f.connectTimeoutMs > 0) settings.connectTimeoutMs = f.connectTimeoutMs;
  const size_t count = sizeof names / sizeof names[0];
  if (!settings.invalid.empty()) {
    error = InFlagTerms(settings.invalid, names, count);
  } else if (settings.negotiate && (!settings.authorization.empty() || settings.credentials)) {
    error = NegotiateConflict(f);
  } else if (needsBaseUrl) {
    error = BaseUrlMessage(settings.baseUrl, f.server.empty() ? "QOR_WS_BASE_URL" : "--server");
  }
  if (error.empty()) {
    // The rest is checked as the transport will check it; the embedded
    // server's URL, set once it runs, stands in for an absent base URL.
    QORWebSettings checked = settings;
    if (!needsBaseUrl) checked.baseUrl = "http://127.0.0.1/";
    error = InFlagTerms(checked.Problem(), names, count);
  }
  return settings;
}

std::string NearestName(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // Starting at 3 with a strict comparison admits at most two edits, and on a tie the earlier
  // candidate stays.
  size_t bestDistance = 3;
  for (const std::string& c : candidates) {
    const size_t d = Distance(word, c);
    // The second test keeps short words from matching almost anything. "sever" and "server" differ
    // by 1, and 2 < 6 passes; "ab" and "ac" also differ by 1, but 2 < 2 fails.
    if (d < bestDistance && d * 2 < std::max(word.size(), c.size())) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace cfgnav
