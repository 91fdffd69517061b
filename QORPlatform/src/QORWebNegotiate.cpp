// Kerberos single sign-on: libcurl's GSS-API makes the SPNEGO token from the
// user's ticket and sends it with the request ("Authorization: Negotiate
// ..."), as `curl --negotiate -u :` does. The token is a credential: this
// layer never keeps, traces or logs it, and reads only whether one was sent.
#include "QORWebNegotiate.h"

#include <string>
#include <string_view>

#include "QORWebInternal.h"

namespace {
using qorweb::Receiver;
using qorweb::StartsWithNoCase;

bool IsNegotiate(std::string_view text) { return text.size() == 9 && StartsWithNoCase(text, "negotiate"); }

// libcurl's debug output, seen only for Negotiate exchanges: whether a
// request header block carried a Negotiate token. Nothing of it is kept.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT || user == nullptr) return 0;
  Receiver& rx = *static_cast<Receiver*>(user);
  const std::string_view block(data, size);
  for (size_t start = 0; start < block.size();) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    if (StartsWithNoCase(block.substr(start, end - start), "authorization: negotiate ")) rx.sentNegotiate = true;
    start = end + 1;
  }
  return 0;
}
}  // namespace

std::string qorweb::ReadAuthMethod(const char* value, bool& negotiate) {
  if (value == nullptr || *value == '\0') {
    negotiate = false;
    return std::string();
  }
  if (!IsNegotiate(value)) return "QOR_WS_AUTH is not a known authentication method (expected negotiate, or empty)";
  negotiate = true;
  return std::string();
}

std::string qorweb::NegotiateConflict(const QORWebSettings& s, const char* credentialFrom) {
  if (!s.negotiate) return std::string();
  // Without it every request would go out without a token and fail as if
  // there were no ticket.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (!curl || !(curl->features & CURL_VERSION_SPNEGO))
    return "Negotiate (QOR_WS_AUTH) cannot work: this libcurl has no SPNEGO (GSS-API) support";
  // A provider's value would be sent as the Authorization header as well.
  if (s.credentials) return "QOR_WS_AUTH=negotiate and a credential provider cannot be used together";
  if (s.authorization.empty()) return std::string();
  // libcurl sends a given Authorization header instead of its own: the
  // ticket would never be offered.
  const std::string from = credentialFrom ? std::string(credentialFrom)
                                          : std::string(
                                                "an authorization value (QOR_WS_AUTHORIZATION or "
                                                "QOR_WS_AUTHORIZATION_FILE)");
  return "QOR_WS_AUTH=negotiate and " + from + " cannot be used together";
}

void qorweb::ConfigureNegotiate(CURL* curl, Receiver& rx, const QORWebSettings& s) {
  rx.negotiate = s.negotiate;
  if (!s.negotiate) return;
  // The empty user and password make libcurl take the ticket of the default
  // credential cache; redirects stay off, so the token goes to this host only.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
  curl_easy_setopt(curl, CURLOPT_USERPWD, ":");
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &rx);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}
