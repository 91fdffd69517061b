/// \file
/// The web-service transport seam of the stand-in platform: a request, what
/// one attempt at it saw, the transport interface, and the settings of the
/// HTTP transport with its maker. Transports see only this header; the entry
/// point, QORCfgWebServices, calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QORSystem.h"

/// One request as a transport receives it.
struct QORWebRequest {
  std::string method;  ///< "GET", "POST"...
  std::string path;    ///< appended to the base URL
  std::string body;    ///< sent as is; empty for none
};

/// What the calling thread's last failed call saw, for telling a user the
/// cause in their words.
struct QORWebFailure {
  /// What failed.
  enum class Kind {
    None,           ///< nothing: the last call succeeded
    NotConfigured,  ///< no server, or a setting that cannot work
    Connect,        ///< no connection could be made
    Timeout,        ///< no complete answer in time
    Http,           ///< a status outside 2xx
    TooLarge,       ///< an answer beyond the limit
    Transport,      ///< any other transport failure
    Credential      ///< the credential provider gave no value (QOR_E_WS_NO_CREDENTIAL): nothing was sent
  };
  Kind kind = Kind::None;  ///< what failed
  long httpStatus = 0;     ///< Http: the status; TunnelRefused: the proxy's
  /// The status's reason phrase (for the Negotiate details, what to do, in
  /// words), or the transport's reason in words; never a secret.
  std::string reason;
  /// "host:port" for Connect, Timeout and a Transport failure of the client
  /// certificate, and for any failure at a proxy (the proxy's); the URL
  /// without its query (nor any user information) for Http.
  std::string where;
  int attempts = 0;    ///< attempts made, retries included
  long timeoutMs = 0;  ///< Timeout: the limit that passed
  /// What happened, within the kind: what a caller tells a user from, since
  /// `reason` is words for a log.
  enum class Detail {
    None,             ///< nothing more is known than the kind
    NameNotResolved,  ///< Connect: the host name could not be resolved
    Refused,          ///< Connect: the connection was refused or could not be made
    Tls,              ///< Transport: the TLS handshake or the peer's verification failed
    ConnectTimeout,   ///< Timeout: no connection within the connect timeout
    Stalled,          ///< Timeout: the transfer stayed below 1 byte/s for the stall timeout
    TotalTime,        ///< Timeout: the total time of the call ran out
    Cut,              ///< Transport: the connection ended before the answer did
    BadEncoding,      ///< Transport: the answer's content coding is broken or unknown
    TooLarge,         ///< TooLarge: the answer passed the limit
    HttpStatus,       ///< Http: a status outside 2xx
    /// Http or Transport: the server requires a client certificate and none
    /// was sent
    ClientCertificateMissing,
    /// Http or Transport: the server refused the client certificate sent
    ClientCertificateRefused,
    /// Transport: the client certificate or its key cannot be used (not PEM,
    /// a key that is not the certificate's, a wrong passphrase); nothing was
    /// sent
    ClientCertificateUnusable,
    /// Http: a 401 asking for Kerberos single sign-on (Negotiate), and no
    /// ticket could be used (none, expired, or none for the server)
    NegotiateNoTicket,
    /// Http: a 401 asking for Negotiate again after a ticket was sent: the
    /// server refused it
    NegotiateRefused,
    /// Http: a 401 asking for Negotiate while it is not configured
    /// (QOR_WS_AUTH) and no authorization value was sent
    NegotiateOff,
    TunnelRefused  ///< Connect: the proxy refused the tunnel to the server, its status in `httpStatus`
  };
  Detail detail = Detail::None;  ///< what happened, within the kind
  /// The failure was the proxy's, not the server's (it could not be reached,
  /// its TLS failed, it refused the tunnel): `where` names the proxy.
  bool atProxy = false;

  /// Where a call stood when it was cancelled.
  enum class Phase {
    None,            ///< not cancelled
    BeforeSend,      ///< before the request was sent: nothing was sent
    Connecting,      ///< while the connection was being made
    TlsHandshake,    ///< during the TLS handshake
    AwaitingAnswer,  ///< the request sent (or being sent), no answer byte yet
    Body,            ///< while the answer arrived
    RetryWait        ///< waiting before another attempt
  };
  /// The call was ended by a QORWebCallScope's cancellation
  /// (QOR_E_WS_CANCELLED); `kind` is then Transport.
  bool cancelled = false;
  Phase cancelPhase = Phase::None;  ///< cancelled: where the call stood
  /// Http: the first 4 KiB of the answer's body, decoded, its control
  /// characters and invalid bytes escaped as in a trace line; "" for none.
  std::string httpBody;
  /// Http: the answer's Content-Type as sent (printable ASCII), "" for none.
  std::string contentType;
};

/// What one attempt at a request saw, as a transport reports it to the layers
/// above it (the retry policy, the log): facts, not decisions.
struct QORWebAttempt {
  /// In: the most time this attempt may take; 0 for the transport's own limit.
  long long timeLimitMs = 0;
  /// In: the Authorization value to send, replacing the settings' own when
  /// not empty: the credential layer sets it from the host's provider
  /// (QORWebCredentials), and the retry policy passes it to every attempt.
  /// Never traced, logged or shown.
  std::string authorization;
  /// How the exchange ended.
  enum class End {
    Answered,         ///< a whole answer with its status arrived (any status)
    Refused,          ///< the connection was refused
    ConnectTimedOut,  ///< no connection was established in time
    Reset,            ///< the connection failed while sending or before the answer ended
    Other             ///< anything else: not configured, a cut body, a bad encoding...
  };
  End end = End::Other;      ///< how the attempt ended
  long status = 0;           ///< the answer's HTTP status; 0 when none arrived
  std::string retryAfter;    ///< the answer's Retry-After value as sent (cut short), "" when none
  bool answerBegan = false;  ///< any byte of the answer (its header included) arrived
  std::string reason;        ///< why it failed, for the log (never a secret); "" on success
  /// For the caller, when it failed: what the transport knows of the failure
  /// (kind None when it describes none; attempts 0 when it made one).
  QORWebFailure failure;
};

/// How a request reaches a server. Implementations must be safe to call from
/// several threads at once.
class QOR_PLATFORM_API QORWebTransport {
 public:
  virtual ~QORWebTransport();
  /// One attempt at the request, reporting what it saw in `attempt`; on
  /// success (non-negative) `answer` holds the answer body. A decorator
  /// (retry) may make several attempts of its inner transport and reports the
  /// last. The caller, CallWebService, writes the log line and the thread's
  /// failure record.
  /// \param request the request to send.
  /// \param answer empty on entry from CallWebService, possibly with room
  ///        reserved; on success the answer body, decoded. The HTTP transport
  ///        leaves it empty on failure.
  /// \param attempt in: the time limit of the attempt (`timeLimitMs`); out:
  ///        how it ended and what of the answer arrived; on failure also its
  ///        reason and failure record.
  /// \return non-negative on success, S_OK from the HTTP transport for a 2xx
  ///         answer. On failure a QOR_E_WS_* code (QOR_E_WS_HTTP_STATUS(status)
  ///         for a status outside 2xx); the HTTP transport also gives
  ///         E_INVALIDARG for a method that is not a token and E_OUTOFMEMORY
  ///         when memory ran out.
  virtual HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) = 0;
};

/// Why a credential provider is asked for a value.
struct QORWebCredentialQuery {
  /// false: no value is held yet (the first request, or the one after a
  /// provider that failed); true: the server refused the value given last
  /// with HTTP 401.
  bool refresh = false;
  /// The time left for the call that needs the value, in milliseconds
  /// (at least 1): the request is sent within the same limit, so a provider
  /// that takes it all leaves the call to fail with QOR_E_WS_TIMEOUT.
  long long timeLimitMs = 0;
};

/// A host's source of the Authorization value, for credentials that expire:
/// the HTTP transport asks its provider before the first request and again,
/// once, when the server answers 401, then sends the request once more with
/// the new value (a second 401 is the call's failure). The value is kept for
/// later requests, on every thread and by every transport made from settings
/// holding a copy of this object (copies share one state: the value and the
/// lock that guards it).
///
/// Order and threads: the provider is called on the thread of the call that
/// needs the value, before its request is sent, never while another call of
/// the same provider runs. Calls that need a value meanwhile wait for that
/// one (within their own time and cancellation) and take its outcome: when
/// several threads meet a 401 with the same value, the provider is called
/// once. A provider that fails or throws ends the calls waiting for it with
/// QOR_E_WS_NO_CREDENTIAL, sending nothing; the next call asks it again.
class QOR_PLATFORM_API QORWebCredentials {
 public:
  /// Gives the Authorization value (e.g. "Bearer ...") in `out_authorization`
  /// and returns ""; or returns why there is none, in words for a user that
  /// never hold a secret. The value must be non-empty and hold no control
  /// character; it is never traced, logged or shown.
  using Provider = std::function<std::string(const QORWebCredentialQuery& query, std::string& out_authorization)>;

  /// No provider: requests carry the settings' static authorization.
  QORWebCredentials();
  /// A provider, not called until a request needs its value.
  /// \param provider the provider; an empty function is no provider.
  explicit QORWebCredentials(Provider provider);
  /// Whether there is a provider.
  /// \return true when requests take their Authorization value from it.
  explicit operator bool() const;

  struct State;  ///< shared by the copies; internal to the platform
  /// The shared state, for the platform's transports.
  /// \return the state; null when there is no provider.
  State* Shared() const { return _state.get(); }

 private:
  std::shared_ptr<State> _state;
};

/// Settings of the HTTP transport.
struct QOR_PLATFORM_API QORWebSettings {
  /// Base URL that request paths are appended to, e.g. https://host:443/app
  /// (QOR_WS_BASE_URL).
  std::string baseUrl;
  /// Value of the Authorization header, e.g. "Bearer ..." (QOR_WS_AUTHORIZATION,
  /// or the first line of the file named by QOR_WS_AUTHORIZATION_FILE). Never
  /// traced, logged or shown.
  std::string authorization;
  /// Authenticate with Kerberos single sign-on (SPNEGO, HTTP Negotiate) from
  /// the user's ticket in the default credential cache (KRB5CCNAME, as
  /// kinit left it), through libcurl's GSS-API (QOR_WS_AUTH=negotiate). The
  /// tokens exchanged are never traced, logged or shown. Combined with
  /// `authorization`, or with a libcurl without SPNEGO, a setting that
  /// cannot work: QOR_E_WS_NOT_CONFIGURED.
  bool negotiate = false;
  /// CA bundle file for TLS verification; empty for the system's
  /// (QOR_WS_CA_BUNDLE). Peer and host verification are always on. A path
  /// that exists and is not a regular file (a directory, a FIFO, a device)
  /// is a setting that cannot work: QOR_E_WS_NOT_CONFIGURED.
  std::string caBundle;
  /// Client certificate for mutual TLS, a PEM file (QOR_WS_CLIENT_CERT);
  /// empty for none. It may hold its private key too, then `clientKey` may
  /// stay empty.
  std::string clientCert;
  /// The client certificate's private key, a PEM file (QOR_WS_CLIENT_KEY);
  /// empty when `clientCert` holds it. A key without a certificate, or a
  /// certificate without any key, is a setting that cannot work.
  std::string clientKey;
  /// Passphrase of an encrypted client key (the first line of the file named
  /// by QOR_WS_CLIENT_KEY_PASSWORD_FILE); empty for an unencrypted key.
  /// Never traced, logged or shown.
  std::string clientKeyPassword;
  long connectTimeoutMs = 10000;  ///< QOR_WS_CONNECT_TIMEOUT_MS
  long totalTimeoutMs = 120000;   ///< QOR_WS_TIMEOUT_MS
  /// A transfer slower than 1 byte/s for this long is abandoned
  /// (QOR_WS_STALL_TIMEOUT_S).
  long stallTimeoutS = 30;
  /// Largest accepted answer body, counted after decoding
  /// (QOR_WS_MAX_ANSWER_BYTES).
  size_t maxAnswerBytes = size_t(256) << 20;
  /// Asks for compressed answers with every encoding libcurl decodes
  /// (QOR_WS_COMPRESSION).
  bool compression = true;
  /// Extra attempts after a transient failure: a connection refused, reset
  /// before any byte of the answer or timed out while connecting, and the
  /// statuses 429, 502, 503 and 504 (QOR_WS_RETRIES). The waits (exponential
  /// backoff with full jitter, or the server's Retry-After) never pass the
  /// total timeout.
  int retries = 2;
  /// A provider of the Authorization value that replaces `authorization`
  /// when set (see QORWebCredentials); none by default. Only a host sets it:
  /// no variable does.
  QORWebCredentials credentials;
  /// A file of cookies in the Netscape format (a line per cookie: domain,
  /// tail match, path, secure, expiry, name, value, tab-separated) that the
  /// transport starts with (QOR_WS_COOKIE_FILE); empty for none. Read once,
  /// when the transport is made, and never written: a regular file of at
  /// most 1 MiB; lines in another form are left out.
  std::string cookieFile;
  /// A file the transport's cookies are written to, in the same format
  /// (QOR_WS_COOKIE_JAR); empty for none. It is replaced whole (a private
  /// file in its directory renamed over it, mode 0600) when the transport is
  /// made with cookies from `cookieFile` and after every answer that sets,
  /// changes or removes a cookie. An existing jar readable by others is made
  /// private first; one that is not a regular file (a link, a directory, a
  /// FIFO) is a setting that cannot work. Naming the cookie file here too
  /// carries a session from one process to the next.
  std::string cookieJar;
  /// The HTTP or HTTPS proxy every request goes through, as
  /// http://host:port or https://host:port, without user information
  /// (QOR_WS_PROXY). Empty: the environment's https_proxy, http_proxy,
  /// all_proxy and no_proxy as libcurl reads them. Set, it is used for every
  /// request, whatever no_proxy says. Through any proxy each request goes
  /// through a CONNECT tunnel, and the request's headers (Authorization
  /// among them) go to the server only.
  std::string proxy;
  /// "user:password" sent to the proxy with Basic authentication, only in
  /// the CONNECT request (the first line of the file named by
  /// QOR_WS_PROXY_USER_FILE); empty for none. Never traced, logged or shown.
  std::string proxyCredentials;
  /// CA bundle file to verify an HTTPS proxy with; empty for the system's
  /// (QOR_WS_PROXY_CA_BUNDLE). Checked as `caBundle` is; verification is
  /// always on.
  std::string proxyCaBundle;
  /// Called on the transferring thread while an answer arrives: bytes of the
  /// answer body received so far and the total when the server announced it
  /// (0 when unknown), both as they travel (before decoding). Empty for none.
  std::function<void(uint64_t received, uint64_t total)> progress;
  /// Why these settings cannot be used, naming the setting (never a
  /// credential's value); empty when they can. Every request through a
  /// transport made from them fails with QOR_E_WS_NOT_CONFIGURED.
  std::string invalid;

  /// The settings of the QOR_WS_* variables, the defaults for those unset;
  /// `invalid` names the first one that cannot be used.
  /// \return the settings; a base URL's fault is told by Problem, not by
  ///         `invalid`.
  static QORWebSettings FromEnvironment();
  /// The same, with the variables named in `unread` taken as unset: a host
  /// that puts its own values in their fields is not refused for theirs.
  /// \param unread names of variables not to read, e.g. "QOR_WS_BASE_URL";
  ///        a name that is not a QOR_WS_* variable changes nothing.
  /// \return the settings, those fields left at their defaults.
  static QORWebSettings FromEnvironment(const std::vector<std::string>& unread);

  /// What makes a base URL unusable.
  enum class UrlFault {
    None,             ///< it can be used
    Empty,            ///< there is none
    NotHttp,          ///< not http:// or https:// followed by something
    BlankOrControl,   ///< a blank or a control character
    TooLong,          ///< longer than 2048 bytes
    QueryOrFragment,  ///< a '?' or a '#'
    Unparsable        ///< libcurl does not take it as a URL ("http://[::1")
  };
  /// The one check of a base URL, for the settings and for any host that
  /// takes one from its user; the first fault found, in the order above.
  /// \param url the base URL, as given.
  /// \return UrlFault::None when it can be used, otherwise its first fault.
  static UrlFault CheckBaseUrl(const std::string& url);
  /// Why these settings cannot be used, naming the setting (never a value):
  /// `invalid` first, then every field; "" when they can. A transport made
  /// from settings with a problem fails every request with
  /// QOR_E_WS_NOT_CONFIGURED.
  /// \return the first problem, in words for a log; "" when there is none.
  std::string Problem() const;
  /// Reads the credential at `path` as QOR_WS_AUTHORIZATION_FILE is read
  /// (the first line of a regular file of at most 64 KiB, without its line
  /// end and trailing blanks) into `out_authorization`; why it cannot be
  /// used, naming QOR_WS_AUTHORIZATION_FILE and never the value, or "".
  /// \param path the file to read; a FIFO, a device or a directory is
  ///        refused without blocking.
  /// \param out_authorization on success the credential, replacing what it
  ///        held; left as it was on failure.
  /// \return "" on success; otherwise why the file cannot be used: it cannot
  ///         be read, is not a regular file, is larger than 64 KiB, has an
  ///         empty first line or a control character in it.
  static std::string ReadAuthorizationFile(const std::string& path, std::string& out_authorization);
  /// Reads the client key's passphrase at `path` as
  /// QOR_WS_CLIENT_KEY_PASSWORD_FILE is read: as ReadAuthorizationFile reads
  /// a credential, naming QOR_WS_CLIENT_KEY_PASSWORD_FILE and never the value.
  /// \param path the file to read; a FIFO, a device or a directory is
  ///        refused without blocking.
  /// \param out_password on success the passphrase, replacing what it held;
  ///        left as it was on failure.
  /// \return "" on success; otherwise why the file cannot be used.
  static std::string ReadKeyPasswordFile(const std::string& path, std::string& out_password);
};

/// The HTTP transport of the settings: the libcurl transport (a fresh handle
/// per attempt, each thread's connections kept alive) under the retry policy,
/// which makes no retry when the settings cannot be used, and, with
/// `credentials`, under the credential layer: it asks the provider, then
/// hands the call to the retry policy within the call's total time, and
/// after a 401 asks again and hands it over once more; the attempts of both
/// are counted. The cookies servers set are kept for the transport's life and sent back, from any thread, to
/// the hosts they were set for; never traced, logged or shown.
/// \param settings the settings, copied; settings with a Problem give a
///        transport that fails every request with QOR_E_WS_NOT_CONFIGURED.
/// \return the transport, for QORCfgWebServices::SetTransport.
QOR_PLATFORM_API std::shared_ptr<QORWebTransport> QORMakeHttpTransport(const QORWebSettings& settings);
