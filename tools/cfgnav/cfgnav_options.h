// What cfgnav's options mean beyond their parsing: the settings they stand
// for, and a near name for a mistyped one.
#pragma once

#include <string>
#include <vector>

#include "QORCfgWebServices.h"

namespace cfgnav {

// Options that stand for web-service settings; empty or negative: not given.
struct SettingFlags {
  std::string server, tokenFile, tokenCommand, cacert, cookieFile, cookieJar, proxy;
  std::string cert, key, keyPasswordFile;
  bool negotiate = false;
  int retries = -1;
  long timeoutMs = 0, connectTimeoutMs = 0;
};

// The settings from the environment with the flags in their fields: a
// variable whose flag is given is not read, and every value is checked as the
// platform checks it. `error` names what cannot be used (the flag, or the
// variable when it came from the environment), never a value; empty when the
// settings can be used.
QORWebSettings SettingsWith(const SettingFlags& flags, bool needsBaseUrl, std::string& error);

// "not an http:// or https:// URL" for a base URL of the wrong shape (no
// http:// or https:// and something after it, a blank or a control
// character, too long), else "": what --server refuses as it is parsed.
std::string NotAnHttpUrl(const std::string& url);

// Why the base URL that came by `source` ("--server", "QOR_WS_BASE_URL")
// cannot be used, in a message that names the source; "" when it can.
std::string BaseUrlMessage(const std::string& url, const std::string& source);

// The candidate nearest to `word` when it is a likely typo of it (at most
// two edits, and fewer than half its length), or "".
std::string NearestName(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cfgnav
