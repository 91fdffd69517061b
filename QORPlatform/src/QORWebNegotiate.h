// Kerberos single sign-on (SPNEGO, HTTP Negotiate) in the libcurl transport:
// the QOR_WS_AUTH setting, its check, and the handle's options. Internal to
// the stand-in platform.
#pragma once

#include <curl/curl.h>

#include <string>

#include "QORWebReceiver.h"
#include "QORWebTransport.h"

namespace qorweb {

// Reads QOR_WS_AUTH's value into `negotiate`: "negotiate" (any case) turns
// it on, an empty value leaves it off. Why the value cannot be used, naming
// the setting and never the value, or "".
std::string ReadAuthMethod(const char* value, bool& negotiate);

// Why Negotiate cannot be used: libcurl lacks SPNEGO, or an authorization
// value is set too, naming `credentialFrom` (the setting the value came
// from, or null for a value a host set itself); "" when it can.
std::string NegotiateConflict(const QORWebSettings& settings, const char* credentialFrom);

// Sets libcurl's SPNEGO options on a fresh handle when the settings ask for
// Negotiate; `rx` then learns whether a request of the exchange carried a
// token (never the token itself).
void ConfigureNegotiate(CURL* curl, Receiver& rx, const QORWebSettings& settings);

}  // namespace qorweb
