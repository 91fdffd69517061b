// Mutual TLS: the client certificate's settings check, its libcurl options,
// and what a failed exchange says of it. Internal to the stand-in platform.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "QORWebTransport.h"

namespace qorweb {

// Largest client certificate or key file taken.
constexpr size_t kMaxClientCertificateFile = size_t(1) << 20;

// Why the client certificate's settings cannot work, naming the setting and
// never a value; "" when they can or there is no certificate. Reads the
// files (regular files only, without blocking, within the bound above).
std::string ClientCertificateProblem(const QORWebSettings& settings);

// Sets the client certificate's options on a fresh handle; none without a
// certificate.
void ConfigureClientCertificate(CURL* curl, const QORWebSettings& settings);

// Whether a failed status over TLS says that the server wanted a client
// certificate and got none, or refused the one it got: the detail, and the
// words in the log's reason. `body` is the first bytes of the answer's body.
// False, with `attempt` unchanged, when it says neither.
bool ClientCertificateStatus(long status, const std::string& body, const std::string& url, QORWebAttempt& attempt);

// Whether a libcurl error is the client certificate's: the certificate or key
// could not be used (CURLE_SSL_CERTPROBLEM, told apart by reading the files
// again), or the server ended the exchange with a TLS alert about the
// certificate (read from the OpenSSL error codes in libcurl's error text).
// Then `attempt` holds the failure, which is not worth another attempt.
bool ClientCertificateError(CURLcode rc, const char* curlError, const std::string& url, const QORWebSettings& settings,
                            QORWebAttempt& attempt);

// The TLS alert that libcurl's error text reports as received from the peer
// (OpenSSL's SSL-library error code of an alert), or -1 for none.
int ReceivedTlsAlert(const char* curlError);

}  // namespace qorweb
