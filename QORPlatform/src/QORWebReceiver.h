// What one libcurl exchange sees of its answer, shared by the pieces of the
// libcurl transport: the header block (QORWebHeaders.cpp), the body
// (QORWebCurlTransport.cpp) and how the exchange ended (QORWebClassify.cpp).
// Internal to the stand-in platform.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "QORWebDecoding.h"
#include "QORWebTransport.h"

namespace qorweb {

// Longest list of content codings kept, over all Content-Encoding lines.
constexpr size_t kMaxEncodingList = 256;
// Bytes of a failed status's body kept for the failure record.
constexpr size_t kMaxErrorBody = 4096;

// What one attempt saw of the answer.
struct Receiver {
  CURL* curl = nullptr;
  std::string* out = nullptr;
  size_t maxBytes = 0;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  const std::function<void(uint64_t, uint64_t)>* scopeProgress = nullptr;  // the call scope's
  int socket = -1;                                                         // the last socket opened for the exchange
  char curlError[CURL_ERROR_SIZE] = {};  // libcurl's error text, read for codes, never quoted
  // Header block of the current answer.
  size_t headerBytes = 0;
  bool sawStatusLine = false;
  bool inHeaderBlock = false;
  bool interim = false;   // the current block is a 1xx answer's
  bool trailers = false;  // the final header block has ended: what follows are trailers
  bool encoded = false;   // a content coding other than identity
  bool encodingListTooLong = false;
  std::string contentEncoding;   // every Content-Encoding line's codings, in order
  long long contentLength = -1;  // the one declared, or -1
  std::string headerProblem;     // why the header block cannot be read as one answer
  std::string retryAfter;
  std::string reasonPhrase;  // of the status line, printable ASCII only
  // Kerberos single sign-on (QORWebNegotiate.cpp): scheme names only, never
  // a token.
  bool negotiate = false;      // the settings ask for Negotiate
  bool unauthorized = false;   // the current block is a 401's
  bool asksNegotiate = false;  // its WWW-Authenticate offers Negotiate
  bool sentNegotiate = false;  // a request of the exchange carried a Negotiate token
  bool setCookie = false;      // a Set-Cookie line arrived (libcurl keeps the cookie; its value is not read here)
  // Body.
  bool started = false;
  bool discard = false;  // answer of a failed status: read (for keep-alive) but not kept
  size_t discarded = 0;
  std::string errorBody;  // the first bytes of a failed status's body, decoded
  bool errorBodyDone = false;
  bool tooLarge = false;
  bool outOfMemory = false;
  bool progressFailed = false;
  // The body's encodings, undone here so that a stream that stops short or
  // fails its check is seen.
  QORWebDecoding decoding;
  bool decodingStarted = false;
  bool decodeFailed = false;
};

// libcurl's header callback: reads each line of the answer's header blocks
// into the Receiver given as `user`.
size_t OnHeader(char* data, size_t size, size_t count, void* user);
// Sets up the decoders of the body's encodings, once; false when one is not
// supported.
bool StartDecoding(Receiver& rx);

// One finished libcurl exchange, as the classification reads it.
struct Exchange {
  CURL* curl;
  CURLcode rc;
  Receiver& rx;
  const QORWebRequest& request;
  const std::string& url;
  std::string& answer;
  long long leftMs;  // the attempt's time limit
  const QORWebSettings& settings;
};
// What a refused server certificate failed, from the TLS library's
// verification result: "the server's certificate has expired"...
std::string CertificateWords(long verifyResult);
// Fills the failure of `a`: the log's reason and the record's kind and words.
HRESULT Failed(QORWebAttempt& a, HRESULT result, std::string reason, QORWebFailure::Kind kind, std::string words);
// How the exchange ended: its result, with the log's reason and the failure
// record in `attempt` when it failed.
HRESULT Classify(const Exchange& x, QORWebAttempt& attempt);

}  // namespace qorweb
