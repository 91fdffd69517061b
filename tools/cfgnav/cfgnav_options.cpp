#include "cfgnav_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cfgnav {
namespace {

struct FlagVariable {
  const char* variable;
  const char* flag;
  bool given;
};

void Put(const char* variable, const std::string& value) { setenv(variable, value.c_str(), 1); }

// A file the settings name must be readable before any request.
std::string Unreadable(const char* flag, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(flag) + " " + path + ": " + std::strerror(errno);
  close(fd);
  return std::string();
}

// The library's message names the variable; the user gave the flag.
std::string InFlagTerms(std::string message, const FlagVariable* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t at = message.find(names[i].variable);
    if (names[i].given && at != std::string::npos) message.replace(at, std::strlen(names[i].variable), names[i].flag);
  }
  return message;
}

size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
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

}  // namespace

std::string BaseUrlProblem(const std::string& url) {
  const bool http = url.rfind("http://", 0) == 0, https = url.rfind("https://", 0) == 0;
  bool ok = (http || https) && url.size() > (https ? 8u : 7u) && url.size() <= 2048;
  for (unsigned char c : url) ok = ok && c > 0x20 && c != 0x7f;
  if (!ok) return "not an http:// or https:// URL";
  if (url.find_first_of("?#") != std::string::npos) return "holds a query or a fragment ('?' or '#')";
  return std::string();
}

QORWebSettings SettingsWith(const SettingFlags& f, bool needsBaseUrl, std::string& error) {
  error.clear();
  if (!f.tokenFile.empty()) error = Unreadable("--token-file", f.tokenFile);
  if (error.empty() && !f.cacert.empty()) error = Unreadable("--cacert", f.cacert);
  if (!error.empty()) return QORWebSettings();
  if (!f.server.empty()) Put("QOR_WS_BASE_URL", f.server);
  if (!f.tokenFile.empty()) {
    unsetenv("QOR_WS_AUTHORIZATION");
    Put("QOR_WS_AUTHORIZATION_FILE", f.tokenFile);
  }
  if (!f.cacert.empty()) Put("QOR_WS_CA_BUNDLE", f.cacert);
  if (f.retries >= 0) Put("QOR_WS_RETRIES", std::to_string(f.retries));
  if (f.timeoutMs > 0) Put("QOR_WS_TIMEOUT_MS", std::to_string(f.timeoutMs));
  if (f.connectTimeoutMs > 0) Put("QOR_WS_CONNECT_TIMEOUT_MS", std::to_string(f.connectTimeoutMs));
  QORWebSettings settings = QORWebSettings::FromEnvironment();
  const FlagVariable names[] = {{"QOR_WS_BASE_URL", "--server", !f.server.empty()},
                                {"QOR_WS_AUTHORIZATION_FILE", "--token-file", !f.tokenFile.empty()},
                                {"QOR_WS_CA_BUNDLE", "--cacert", !f.cacert.empty()}};
  if (!settings.invalid.empty()) {
    error = InFlagTerms(settings.invalid, names, sizeof names / sizeof names[0]);
  } else if (needsBaseUrl) {
    if (const std::string problem = BaseUrlProblem(settings.baseUrl); !problem.empty())
      error = std::string(f.server.empty() ? "QOR_WS_BASE_URL" : "--server") + ": " + problem;
  }
  return settings;
}

std::string NearestName(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = 3;
  for (const std::string& c : candidates) {
    const size_t d = Distance(word, c);
    if (d < bestDistance && d * 2 < std::max(word.size(), c.size())) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace cfgnav
