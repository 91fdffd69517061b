// How a libcurl exchange ended: the result code, the log's reason and the
// failure record in the user's words, from libcurl's code and what the
// Receiver saw. Facts only: whether to retry is decided above.
#include <algorithm>
#include <string>
#include <utility>

#include "QORTraceEscape.h"
#include "QORWebClientCertificate.h"
#include "QORWebInternal.h"
#include "QORWebProxy.h"
#include "QORWebReceiver.h"

namespace {
using qorweb::Failed;
using qorweb::FailureOf;
using qorweb::kAnswerPadding;
using qorweb::Receiver;
using Kind = QORWebFailure::Kind;
using Detail = QORWebFailure::Detail;
using End = QORWebAttempt::End;

// What a libcurl error says happened, as far as a user needs to know.
Detail TransportDetail(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Detail::Cut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Detail::Tls;
    case CURLE_BAD_CONTENT_ENCODING:
      return Detail::BadEncoding;
    default:
      return Detail::None;
  }
}

// A failure with its detail.
HRESULT FailedWith(Detail detail, QORWebAttempt& a, HRESULT result, std::string reason, Kind kind, std::string words) {
  qorweb::Failed(a, result, std::move(reason), kind, std::move(words));
  a.failure.detail = detail;
  return result;
}

// Why a 2xx body that arrived whole is not a whole encoded stream, or "". An
// empty body is empty whatever its label (as libcurl has it).
std::string UnfinishedEncoding(Receiver& rx, const std::string& method) {
  if (!rx.encoded || !rx.started || method == "HEAD") return std::string();
  if (!qorweb::StartDecoding(rx)) return rx.decoding.Failure();
  return rx.decoding.CheckFinished();
}

// What a refused server certificate failed, from the TLS library's
// verification result (OpenSSL's X509_V_ERR_* values, which libcurl passes
// on). libcurl checks the host name itself, after the chain: a name that
// does not match leaves the result at X509_V_OK or X509_V_ERR_UNSPECIFIED.
std::string CertificateProblem(long verifyResult) {
  switch (verifyResult) {
    case 0:   // X509_V_OK: the chain is good, the name is not
    case 1:   // X509_V_ERR_UNSPECIFIED: what libcurl 7.88 sets for the name
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
      return "the server's certificate does not match the host name (name mismatch)";
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return "the server's certificate has expired";
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
      return "the server's certificate is not valid yet";
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
      return "the server's certificate has an unknown issuer (not signed by a trusted CA)";
    case 23:  // X509_V_ERR_CERT_REVOKED
      return "the server's certificate is revoked";
    default:
      return "the server's certificate failed verification (X509 error " + std::to_string(verifyResult) + ")";
  }
}

// A failed status's body as the failure record shows it: escaped as the
// trace escapes, without a character cut short at the end.
std::string ServersWords(std::string body) {
  if (body.size() >= qorweb::kMaxErrorBody) {
    size_t lead = body.size();
    while (lead > 0 && body.size() - lead < 4 && (static_cast<unsigned char>(body[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(body[lead - 1]);
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (b >= 0xC0 && body.size() - (lead - 1) < need) body.resize(lead - 1);
    }
  }
  std::string out;
  qortrace::AppendEscaped(out, body);
  return out;
}

// A 401 that asks for Kerberos single sign-on, in words that say what to do:
// without a ticket, with a refused one, or when Negotiate is not configured
// and nothing else was sent. Reads only what libcurl sent, never the token.
void WordNegotiate(const Receiver& rx, const QORWebSettings& s, QORWebAttempt& attempt) {
  if (attempt.status != 401 || !rx.asksNegotiate) return;
  Detail detail = Detail::NegotiateOff;
  const char* words = "the server asks for Kerberos single sign-on (Negotiate): set QOR_WS_AUTH=negotiate";
  if (s.negotiate && rx.sentNegotiate) {
    detail = Detail::NegotiateRefused;
    words = "the server refused the Kerberos single sign-on ticket (Negotiate)";
  } else if (s.negotiate) {
    detail = Detail::NegotiateNoTicket;
    words = "the server asks for Kerberos single sign-on (Negotiate) and no ticket could be used: run kinit";
  } else if (!s.authorization.empty()) {
    return;
  }
  attempt.failure.detail = detail;
  attempt.failure.reason = words;
  attempt.reason += std::string(": ") + words;
}

// An exchange that came to an answer: a success, a failed status, or an
// answer that is not whole.
HRESULT ClassifyAnswer(CURL* curl, CURLcode rc, Receiver& rx, const QORWebRequest& request, const std::string& url,
                       std::string& answer, QORWebAttempt& attempt) {
  if (!rx.sawStatusLine || rx.inHeaderBlock) {
    const char* why = "the connection closed inside the answer's header block";
    return FailedWith(Detail::Cut, attempt, QOR_E_WS_TRANSPORT, std::string("transport failure: ") + why,
                      Kind::Transport, why);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reads a status out of some lines that are not HTTP's, such as
  // "HTTP/21.1 200" (status 1).
  if (status < 100 || status > 999) {
    const char* why = "the answer's status line holds no HTTP status";
    return Failed(attempt, QOR_E_WS_TRANSPORT, std::string("transport failure: ") + why, Kind::Transport, why);
  }
  attempt.end = End::Answered;
  attempt.status = status;
  if (rc == CURLE_OK && status >= 200 && status <= 299) {
    // A body short of its Content-Length is libcurl's CURLE_PARTIAL_FILE.
    const std::string failure = UnfinishedEncoding(rx, request.method);
    if (!failure.empty()) {
      attempt.end = End::Other;
      return FailedWith(Detail::BadEncoding, attempt, QOR_E_WS_TRANSPORT, "transport failure: " + failure,
                        Kind::Transport, failure);
    }
    if (answer.capacity() < answer.size() + kAnswerPadding) answer.reserve(answer.size() + kAnswerPadding);
    return S_OK;
  }
  Failed(attempt, QOR_E_WS_HTTP_STATUS(static_cast<int>(status)), "HTTP status " + std::to_string(status), Kind::Http,
         rx.reasonPhrase);
  attempt.failure.httpStatus = status;
  attempt.failure.where = qorweb::UrlWithoutQuery(url);
  attempt.failure.httpBody = ServersWords(rx.errorBody);
  qorweb::ClientCertificateStatus(status, rx.errorBody, url, attempt);
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    for (const char* c = type; *c && attempt.failure.contentType.size() < 256; ++c)
      if (*c >= 0x20 && *c < 0x7F) attempt.failure.contentType += *c;
  }
  return QOR_E_WS_HTTP_STATUS(static_cast<int>(status));
}

// An exchange that libcurl ended with an error of its own.
HRESULT ClassifyError(CURL* curl, CURLcode rc, const Receiver& rx, const std::string& url, long long leftMs,
                      const QORWebSettings& settings, QORWebAttempt& attempt) {
  if (qorweb::ClientCertificateError(rc, rx.curlError, url, settings, attempt)) return QOR_E_WS_TRANSPORT;
  // libcurl's generic text only: its detailed message may quote the host.
  const std::string curlText = std::string(curl_easy_strerror(rc)) + " (curl error " + std::to_string(rc) + ")";
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // No request went out: the connection was never established (a
    // reused one counts as established).
    curl_off_t sent = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
    const bool connecting = rx.headerBytes == 0 && sent == 0;
    attempt.end = connecting ? End::ConnectTimedOut : End::Other;
    Failed(attempt, QOR_E_WS_TIMEOUT, std::string(connecting ? "connect timed out: " : "timed out: ") + curlText,
           Kind::Timeout, connecting ? "connecting took too long" : "the answer took too long");
    attempt.failure.where = qorweb::HostAndPort(url);
    attempt.failure.timeoutMs =
        static_cast<long>(connecting ? std::min<long long>(settings.connectTimeoutMs, leftMs) : leftMs);
    attempt.failure.detail = connecting ? Detail::ConnectTimeout : Detail::TotalTime;
    // libcurl gives a stall the same code: one that ended before the time
    // left was used up was the stall timeout.
    const long long stallMs = settings.stallTimeoutS * 1000LL;
    curl_off_t elapsedUs = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsedUs);
    if (!connecting && stallMs < leftMs && elapsedUs / 1000 < leftMs) {
      attempt.failure.detail = Detail::Stalled;
      attempt.failure.timeoutMs = static_cast<long>(stallMs);
    }
    return QOR_E_WS_TIMEOUT;
  }
  std::string why = curlText;
  if (rc == CURLE_PARTIAL_FILE) why = "the connection closed before the end of the answer's body: " + curlText;
  if (rc != CURLE_PARTIAL_FILE && rx.progressFailed) why = "the progress function failed";
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long verifyResult = 0;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    why = "TLS: " + CertificateProblem(verifyResult) + " (curl error " + std::to_string(rc) + ")";
  }
  FailedWith(TransportDetail(rc), attempt, QOR_E_WS_TRANSPORT, "transport failure: " + why, Kind::Transport, why);
  if (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) attempt.end = End::Reset;
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
    attempt.end = rc == CURLE_COULDNT_CONNECT ? End::Refused : End::Other;
    attempt.failure.kind = Kind::Connect;
    attempt.failure.detail = rc == CURLE_COULDNT_CONNECT ? Detail::Refused : Detail::NameNotResolved;
    attempt.failure.reason = rc == CURLE_COULDNT_CONNECT ? "the connection was refused or could not be made"
                                                         : "the host name could not be resolved";
    attempt.failure.where = qorweb::HostAndPort(url);
  }
  return QOR_E_WS_TRANSPORT;
}
}  // namespace

HRESULT qorweb::Classify(const Exchange& x, QORWebAttempt& attempt) {
  Receiver& rx = x.rx;
  if (!rx.headerProblem.empty()) {
    return Failed(attempt, QOR_E_WS_TRANSPORT, "transport failure: " + rx.headerProblem, Kind::Transport,
                  rx.headerProblem);
  }
  // A failed status is reported as such even when its oversized body was cut.
  if (x.rc == CURLE_OK || (x.rc == CURLE_WRITE_ERROR && rx.discard)) {
    const HRESULT hr = ClassifyAnswer(x.curl, x.rc, rx, x.request, x.url, x.answer, attempt);
    if (QOR_FAILED(hr)) WordNegotiate(rx, x.settings, attempt);
    return hr;
  }
  if (rx.outOfMemory)
    return Failed(attempt, E_OUTOFMEMORY, "out of memory for the answer", Kind::Transport,
                  "out of memory for the answer");
  if (rx.decodeFailed) {
    const std::string& why = rx.decoding.Failure();
    return FailedWith(Detail::BadEncoding, attempt, QOR_E_WS_TRANSPORT, "transport failure: " + why, Kind::Transport,
                      why);
  }
  if (rx.tooLarge) {
    const std::string why = "answer larger than " + std::to_string(x.settings.maxAnswerBytes) + " bytes";
    return Failed(attempt, QOR_E_WS_TOO_LARGE, why, Kind::TooLarge, why);
  }
  const HRESULT hr = ClassifyError(x.curl, x.rc, rx, x.url, x.leftMs, x.settings, attempt);
  qorweb::AttributeToProxy(x, attempt);
  return hr;
}

std::string qorweb::CertificateWords(long verifyResult) { return CertificateProblem(verifyResult); }

HRESULT qorweb::Failed(QORWebAttempt& a, HRESULT result, std::string reason, QORWebFailure::Kind kind,
                       std::string words) {
  a.reason = std::move(reason);
  a.failure = FailureOf(kind, std::move(words));
  return result;
}
