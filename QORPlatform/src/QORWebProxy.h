// The proxy of the libcurl transport: its settings and their check, its
// libcurl options, and which failures were the proxy's. Internal to the
// stand-in platform.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "QORWebReceiver.h"
#include "QORWebTransport.h"

namespace qorweb {

// Reads QOR_WS_PROXY, QOR_WS_PROXY_USER_FILE and QOR_WS_PROXY_CA_BUNDLE
// through `get` into `s`; a file that cannot be used goes to `s.invalid`
// unless it already names a problem.
void ReadProxySettings(const std::function<const char*(const char*)>& get, QORWebSettings& s);

// Why the proxy settings cannot be used, naming the setting and never a
// value, or "".
std::string ProxyProblem(const QORWebSettings& s);

// Sets the proxy options of one exchange: the tunnel, the separate headers,
// the proxy's verification, and the settings' proxy and credentials.
void ConfigureProxy(CURL* curl, const QORWebSettings& s);

// The proxy a request to `url` goes through: the settings' own, else the
// environment's as libcurl picks it (no_proxy, then https_proxy or
// HTTPS_PROXY for https, http_proxy for http, then all_proxy or ALL_PROXY);
// "" for none.
std::string ProxyFor(const QORWebSettings& s, const std::string& url);

// "host:port" of a proxy as libcurl reaches it (without a port: 443 for
// https, 1080 otherwise), or "".
std::string ProxyHostAndPort(const std::string& proxy);

// Makes the record of a failed exchange the proxy's when the proxy is what
// failed: it refused the tunnel (its status), or no tunnel was set up on a
// new connection (the proxy could not be reached or resolved, its TLS
// failed, it did not answer the CONNECT request).
void AttributeToProxy(const Exchange& x, QORWebAttempt& attempt);

}  // namespace qorweb
