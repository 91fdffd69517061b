// Mutual TLS: the client certificate and its key, PEM files handed to
// libcurl, checked before any request and explained when an exchange fails
// because of them. The key's passphrase is a secret: it goes to libcurl and
// to the key's decryption only, never into a message.
#include "QORWebClientCertificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "QORWebInternal.h"
#include "QORWebReceiver.h"

namespace {
using Detail = QORWebFailure::Detail;
using Kind = QORWebFailure::Kind;

const char kCert[] = "QOR_WS_CLIENT_CERT";
const char kKey[] = "QOR_WS_CLIENT_KEY";
const char kPasswordFile[] = "QOR_WS_CLIENT_KEY_PASSWORD_FILE";

// A file's bytes, overwritten when they go: a key file is secret material.
struct FileText {
  std::string bytes;
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (!bytes.empty()) explicit_bzero(&bytes[0], bytes.size());
  }
};

// Reads a PEM file that a setting names (libcurl opens it with a blocking
// open, so only a regular file is handed on), at most
// kMaxClientCertificateFile bytes. Why it cannot be used, or "".
std::string ReadPemFile(const std::string& path, FileText& text) {
  return qorweb::ReadRegularFile(path, qorweb::kMaxClientCertificateFile, text.bytes);
}

// Whether the label of a PEM block's BEGIN line ends in `suffix`.
bool HasBlock(std::string_view text, std::string_view suffix) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const size_t start = at + kBegin.size();
    const size_t end = text.find("-----", start);
    if (end == std::string_view::npos) return false;
    const std::string_view label = text.substr(start, end - start);
    if (label.size() >= suffix.size() && label.substr(label.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

bool HoldsKey(std::string_view pem) { return HasBlock(pem, "PRIVATE KEY"); }

// PKCS#8's encrypted form, or the traditional form's encryption header.
bool Encrypted(std::string_view pem) {
  return HasBlock(pem, "ENCRYPTED PRIVATE KEY") || pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// OpenSSL's passphrase callback: the passphrase given, never a prompt.
int GivePassword(char* buf, int size, int, void* user) {
  const std::string& password = *static_cast<const std::string*>(user);
  if (size <= 0 || password.size() > static_cast<size_t>(size)) return 0;
  std::copy(password.begin(), password.end(), buf);
  return static_cast<int>(password.size());
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Why libcurl could not use the certificate or key, in a user's words, from
// the files as they are now: the same checks libcurl's TLS library makes.
std::string UnusableWhy(const QORWebSettings& s) {
  FileText cert, key;
  if (!ReadPemFile(s.clientCert, cert).empty()) return "the client certificate cannot be read";
  const bool ownKeyFile = !s.clientKey.empty();
  if (ownKeyFile && !ReadPemFile(s.clientKey, key).empty()) return "the client key cannot be read";
  const std::string& keyText = ownKeyFile ? key.bytes : cert.bytes;
  std::string none;
  auto certBio = MemoryBio(cert.bytes);
  std::unique_ptr<X509, X509Free> x509(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, &GivePassword, &none)
                                               : nullptr);
  std::string why;
  if (!x509) {
    why = "the client certificate is not a PEM certificate";
  } else {
    auto keyBio = MemoryBio(keyText);
    const std::string& password = s.clientKeyPassword;
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, &GivePassword, const_cast<std::string*>(&password))
               : nullptr);
    if (!pkey && Encrypted(keyText)) {
      why = password.empty() ? "the client key is encrypted and no passphrase was given"
                             : "the client key cannot be decrypted with the passphrase given (a wrong passphrase)";
    } else if (!pkey) {
      why = "the client key is not a PEM private key";
    } else if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
      why = "the client key does not match the client certificate";
    } else {
      why = "the client certificate or key cannot be used";
    }
  }
  ERR_clear_error();
  return why;
}

// What a TLS alert about the client certificate says, after the words that
// the server refused it; null when the alert is not one.
const char* RefusalWhy(int alert) {
  switch (alert) {
    case SSL_AD_UNKNOWN_CA:
      return ": it is not signed by a CA the server trusts";
    case SSL_AD_CERTIFICATE_EXPIRED:
      return ": it has expired or is not valid yet";
    case SSL_AD_CERTIFICATE_REVOKED:
      return ": it is revoked";
    case SSL_AD_BAD_CERTIFICATE:
      return " (TLS alert bad certificate)";
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
      return " (TLS alert unsupported certificate)";
    case SSL_AD_CERTIFICATE_UNKNOWN:
      return " (TLS alert certificate unknown)";
    case SSL_AD_ACCESS_DENIED:
      return " (TLS alert access denied)";
    default:
      return nullptr;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool StartsWithHttps(const std::string& url) { return qorweb::StartsWithNoCase(url, "https:"); }

// Fills the attempt with a failure of the client certificate that another
// attempt would meet again.
void FailWith(QORWebAttempt& attempt, Detail detail, const std::string& words, CURLcode rc, const std::string& url) {
  qorweb::Failed(attempt, QOR_E_WS_TRANSPORT,
                 "transport failure: TLS: " + words + " (curl error " + std::to_string(rc) + ")", Kind::Transport,
                 words);
  attempt.end = QORWebAttempt::End::Other;
  attempt.failure.detail = detail;
  attempt.failure.where = qorweb::HostAndPort(url);
}
}  // namespace

std::string qorweb::ClientCertificateProblem(const QORWebSettings& s) {
  if (s.clientCert.empty()) {
    if (!s.clientKey.empty()) return std::string(kKey) + " is set without " + kCert;
    if (!s.clientKeyPassword.empty()) return std::string(kPasswordFile) + " is set without " + kCert;
    return std::string();
  }
  FileText cert, key;
  if (const std::string problem = ReadPemFile(s.clientCert, cert); !problem.empty()) return kCert + (" " + problem);
  if (!s.clientKey.empty()) {
    if (const std::string problem = ReadPemFile(s.clientKey, key); !problem.empty()) return kKey + (" " + problem);
  } else if (!HoldsKey(cert.bytes)) {
    return std::string(kCert) + " holds no private key and " + kKey + " is not set";
  }
  // An encrypted key without its passphrase would have the TLS library ask
  // for one on the terminal.
  const std::string& keyText = s.clientKey.empty() ? cert.bytes : key.bytes;
  if (s.clientKeyPassword.empty() && Encrypted(keyText)) {
    return std::string(s.clientKey.empty() ? "the key in " : "") + (s.clientKey.empty() ? kCert : kKey) +
           " is encrypted and " + kPasswordFile + " is not set";
  }
  return std::string();
}

void qorweb::ConfigureClientCertificate(CURL* curl, const QORWebSettings& s) {
  if (s.clientCert.empty()) return;
  curl_easy_setopt(curl, CURLOPT_SSLCERT, s.clientCert.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  // Without a key file libcurl reads the key from the certificate's file.
  if (!s.clientKey.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, s.clientKey.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  // Always set, empty for none: without one, the TLS library asks for a
  // passphrase on the terminal.
  curl_easy_setopt(curl, CURLOPT_KEYPASSWD, s.clientKeyPassword.c_str());
}

bool qorweb::ClientCertificateStatus(long status, const std::string& body, const std::string& url,
                                     QORWebAttempt& attempt) {
  if (!StartsWithHttps(url)) return false;
  // A web server that checks the certificate after the handshake answers
  // with its own status for each case, or with 400 and a page that names it.
  const bool missing =
      status == 496 || (status == 400 && body.find("No required SSL certificate was sent") != std::string::npos);
  const bool refused = status == 495 || (status == 400 && body.find("The SSL certificate error") != std::string::npos);
  if (!missing && !refused) return false;
  const char* words = missing ? "the server requires a client certificate and none was sent"
                              : "the server refused the client certificate";
  attempt.reason += std::string(": ") + words;
  attempt.failure.detail = missing ? Detail::ClientCertificateMissing : Detail::ClientCertificateRefused;
  return true;
}

int qorweb::ReceivedTlsAlert(const char* curlError) {
  if (!curlError) return -1;
  // OpenSSL's error text: "error:" and the code in 8 hex digits, then ':'.
  const std::string_view text(curlError);
  static constexpr std::string_view kError = "error:";
  for (size_t at = text.find(kError); at != std::string_view::npos; at = text.find(kError, at + 1)) {
    const size_t start = at + kError.size();
    if (start + 9 > text.size() || text[start + 8] != ':') continue;
    unsigned long code = 0;
    bool hex = true;
    for (size_t i = start; i < start + 8 && hex; ++i) {
      const int v = HexValue(text[i]);
      hex = v >= 0;
      code = code * 16 + static_cast<unsigned long>(v < 0 ? 0 : v);
    }
    if (!hex || ERR_GET_LIB(code) != ERR_LIB_SSL) continue;
    const int reason = ERR_GET_REASON(code);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) return reason - SSL_AD_REASON_OFFSET;
  }
  return -1;
}

bool qorweb::ClientCertificateError(CURLcode rc, const char* curlError, const std::string& url,
                                    const QORWebSettings& settings, QORWebAttempt& attempt) {
  const bool sent = !settings.clientCert.empty();
  if (rc == CURLE_SSL_CERTPROBLEM && sent) {
    FailWith(attempt, Detail::ClientCertificateUnusable, UnusableWhy(settings), rc, url);
    return true;
  }
  int alert = ReceivedTlsAlert(curlError);
  // libcurl 7.88 reports a received certificate_expired alert as a failed
  // verification of the server, replacing OpenSSL's text by this one, which
  // it writes only when the server's certificate passed verification.
  static constexpr std::string_view kExpiredAlert = "SSL certificate verification failed";
  if (rc == CURLE_PEER_FAILED_VERIFICATION && curlError && std::string_view(curlError) == kExpiredAlert) {
    alert = SSL_AD_CERTIFICATE_EXPIRED;
  }
  if (rc == CURLE_SSL_CLIENTCERT || alert == SSL_AD_CERTIFICATE_REQUIRED) {
    FailWith(attempt, Detail::ClientCertificateMissing, "the server requires a client certificate and none was sent",
             rc, url);
    return true;
  }
  // The server's alerts about a certificate are about the one it was sent.
  const char* why = sent ? RefusalWhy(alert) : nullptr;
  if (!why) return false;
  FailWith(attempt, Detail::ClientCertificateRefused, std::string("the server refused the client certificate") + why,
           rc, url);
  return true;
}
