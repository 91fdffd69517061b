// What cfgnav's options mean beyond their parsing: the settings they stand
// for, and a near name for a mistyped one.
#pragma once

#include <string>
#include <vector>

#include "QORCfgWebServices.h"

namespace cfgnav {

// Options that stand for web-service settings; empty or negative: not given.
struct SettingFlags {
  std::string server, tokenFile, cacert;
  int retries = -1;
  long timeoutMs = 0, connectTimeoutMs = 0;
};

// The settings from the environment with the flags put in their place, each
// flag read and checked as the library reads and checks its variable.
// `error` names what cannot be used (the flag, or the variable when it came
// from the environment), never a value; empty when the settings can be used.
QORWebSettings SettingsWith(const SettingFlags& flags, bool needsBaseUrl, std::string& error);

// Why a base URL cannot be used ("" when it can): not http(s), blanks or
// control characters, a query or a fragment.
std::string BaseUrlProblem(const std::string& url);

// The candidate nearest to `word` when it is a likely typo of it (at most
// two edits, and fewer than half its length), or "".
std::string NearestName(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cfgnav
