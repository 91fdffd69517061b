// The cookies of the HTTP transport: what servers set is kept for the
// transport's life, common to every thread that calls it, loaded from a
// cookie file and written to a cookie jar. Internal to the stand-in platform.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "QORWebTransport.h"

namespace qorweb {

// The cookies of one transport (see QORWebCookies.cpp).
class CookieStore;

// What a thread's libcurl share holds of a store: the store and its
// generation it was last brought up to date with, and its cookies by
// identity (domain, path, name) as libcurl lists them.
struct ThreadCookies {
  uint64_t store = 0;  // 0: none yet
  uint64_t generation = 0;
  std::map<std::string, std::string> lines;
};

// Why QOR_WS_COOKIE_FILE or QOR_WS_COOKIE_JAR cannot be used, naming the
// setting and never a value, or "".
std::string CookieSettingsProblem(const QORWebSettings& settings);

// The store of a transport made from `settings`, with the cookies of its
// cookie file; null, with why in `problem`, when the file cannot be read or
// the jar cannot be written.
std::shared_ptr<CookieStore> MakeCookieStore(const QORWebSettings& settings, std::string& problem);

// Before a transfer on `curl` (its share already set): turns libcurl's
// cookie engine on and brings the thread's share up to date with the store.
void CookiesBeforeTransfer(CookieStore& store, CURL* curl, ThreadCookies& thread);

// After a transfer whose answer set a cookie: takes what changed in the
// thread's share into the store (and its jar).
void CookiesAfterTransfer(CookieStore& store, CURL* curl, ThreadCookies& thread);

}  // namespace qorweb
