// Feeds arbitrary bytes to the HTTP transport as what a server sends, through
// a real exchange with a peer on 127.0.0.1.
//
// The first byte chooses the request and the settings:
//   bits 0-1  method: GET, POST with a body, HEAD, PUT without a body
//   bit 2     compressed answers asked for
//   bit 3     answer limit: 256 KiB, or 64 bytes
//   bits 4-5  progress function: none, recording, throwing at the first body
//             byte, recording
//   bit 6     one retry; for bytes sent as they are, only when they hold
//             more than one answer (a retry without Retry-After waits)
//   bit 7     built answer: the next bytes choose an answer that the harness
//             encodes and frames (see http_answer.h), so that what the
//             transport returns can be checked exactly; otherwise the rest
//             is sent as it is, split at kNextAnswer into the answers of
//             successive connections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "http_answer.h"
#include "loopback_peer.h"

namespace {
const char kNextAnswer[] = "\r\n--next-answer--\r\n";
const char kPath[] = "/fuzz/path?q=1";
// Stands for the credential: it must never reach a log or trace line.
const char kSecret[] = "c2VjcmV0LWZ1enotY3JlZGVudGlhbA";

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "transport fuzz: %s\n", what);
  std::abort();
}

struct Harness {
  LoopbackPeer peer;
  std::vector<std::string> logged;  // log and trace text of the current input
  Harness() {
    // Only the peer is ever reached: no proxy from the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    QORPlatformLog::SetSink([this](const std::string&, const std::string& m) { logged.push_back(m); });
    PLMCfgInTraceClass::SetActivated(true);
    PLMCfgInTraceClass::SetSink([this](const QORTraceLine& l) { logged.push_back(l.method + '\t' + l.text); }, true);
  }
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // lives until exit, as does its thread
  return *harness;
}

struct Request {
  const char* method;
  const char* body;
};
const Request kRequests[4] = {{"GET", ""}, {"POST", "{\"ids\":[\"P1\",\"P2\"]}"}, {"HEAD", ""}, {"PUT", ""}};

QORWebSettings Settings(uint8_t mode, bool retry, const std::string& baseUrl) {
  QORWebSettings s;
  s.baseUrl = baseUrl;
  s.authorization = std::string("Bearer ") + kSecret;
  s.connectTimeoutMs = 500;
  // A Retry-After of a second or more ends the retries at once.
  s.totalTimeoutMs = 1000;
  s.stallTimeoutS = 1;
  s.maxAnswerBytes = (mode & 8) ? 64 : size_t(256) << 10;
  s.compression = (mode & 4) != 0;
  s.retries = retry ? 1 : 0;
  switch ((mode >> 4) & 3) {
    case 1:
    case 3:
      s.progress = [](uint64_t received, uint64_t total) {
        if (total != 0 && received > total + (uint64_t(1) << 30)) Fault("progress beyond any answer");
      };
      break;
    case 2:
      s.progress = [](uint64_t received, uint64_t) {
        if (received > 0) throw std::runtime_error("stop");
      };
      break;
  }
  return s;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Split(const std::string& raw) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = raw.find(kNextAnswer, from)) != std::string::npos; from = at + sizeof kNextAnswer - 1)
    parts.push_back(raw.substr(from, at - from));
  parts.push_back(raw.substr(from));
  return parts;
}

bool IsStatusResult(HRESULT rc) {
  const uint32_t v = static_cast<uint32_t>(rc);
  return (v & 0xFFFF0000u) == 0x80190000u && (v & 0xFFFFu) >= 100 && (v & 0xFFFFu) <= 999;
}

// What holds for any answer: a result the transport documents, an answer
// within the limit and only on success, requests as sent, and no credential
// in what was written about the exchange.
void CheckAny(HRESULT rc, const std::string& answer, const QORWebSettings& s, const Request& request,
              const std::string& input) {
  Harness& h = TheHarness();
  const bool known = rc == S_OK || rc == QOR_E_WS_TRANSPORT || rc == QOR_E_WS_TOO_LARGE || IsStatusResult(rc) ||
                     (rc == QOR_E_WS_TIMEOUT && s.retries > 0);
  if (!known) Fault("unexpected result");
  if (rc == S_OK && answer.size() > s.maxAnswerBytes) Fault("answer beyond the limit");
  if (rc == S_OK && std::strcmp(request.method, "HEAD") == 0 && !answer.empty()) Fault("HEAD with a body");
  if (rc != S_OK && !answer.empty()) Fault("answer kept on a failure");
  const std::vector<std::string> requests = h.peer.Requests();
  if (requests.empty() || requests.size() > static_cast<size_t>(s.retries) + 1) Fault("attempts");
  const std::string line = std::string(request.method) + " " + kPath + " HTTP/1.1\r\n";
  for (const std::string& r : requests) {
    if (r.compare(0, line.size(), line) != 0) Fault("request line");
    if (!Contains(r, std::string("\r\nAuthorization: Bearer ") + kSecret + "\r\n")) Fault("authorization");
  }
  // The server's words kept on a failed status: at most 4 KiB of the body,
  // escaped (each byte at most \xHH), with no control character left.
  const QORWebFailure f = QORCfgWebServices::LastFailure();
  if (!f.httpBody.empty() && !IsStatusResult(rc)) Fault("a body kept without a failed status");
  if (f.httpBody.size() > 4 * 4096) Fault("more than 4 KiB of the body kept");
  for (const std::string* kept : {&f.httpBody, &f.contentType})
    for (const char c : *kept)
      if ((c >= 0 && c < 0x20) || c == 0x7F) Fault("a control character in the server's words");
  if (!Contains(input, kSecret)) {
    for (const std::string& m : h.logged)
      if (Contains(m, kSecret)) Fault("credential in the log or trace");
  }
}

// A built answer's result, exactly where the answer leaves no choice.
void CheckBuilt(HRESULT rc, const std::string& answer, const QORWebSettings& s, const BuiltAnswer& a,
                bool progressThrows) {
  const bool failed = rc == QOR_E_WS_TRANSPORT || rc == QOR_E_WS_TOO_LARGE;
  if (rc == S_OK && answer != a.body) Fault("success with other text than the answer's");
  if (progressThrows) return;
  if (a.status < 200 || a.status > 299) {
    const HRESULT status = QOR_E_WS_HTTP_STATUS(a.status);
    if (rc != status && (!(a.cutShort || a.changed) || rc != QOR_E_WS_TRANSPORT)) Fault("status not reported");
    return;
  }
  if (!a.hasBody) {
    if (rc != S_OK) Fault("an answer without a body failed");
  } else if (a.cutShort) {
    if (!failed) Fault("a cut answer did not fail");
  } else if (a.changed) {
    if (rc != S_OK && !failed) Fault("a changed answer gave an unexpected result");
  } else if (a.body.size() > s.maxAnswerBytes) {
    if (rc != QOR_E_WS_TOO_LARGE) Fault("an answer beyond the limit was not refused");
  } else if (rc != S_OK) {
    Fault("a whole answer failed");
  }
}
// With QOR_FUZZ_VERBOSE set, each input's result and what the transport
// wrote about it, to read a finding by.
void Describe(HRESULT rc, const std::string& answer) {
  static const bool verbose = std::getenv("QOR_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  std::fprintf(stderr, "result 0x%08X, answer of %zu bytes\n", static_cast<unsigned>(rc), answer.size());
  for (const std::string& m : TheHarness().logged) std::fprintf(stderr, "  %s\n", m.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = TheHarness();
  const uint8_t mode = data[0];
  const bool built = (mode & 0x80) != 0;
  if (built && size < 1 + AnswerChoices::kBytes) return 0;
  const Request& request = kRequests[mode & 3];
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool retry = (mode & 64) && (built || Contains(input, kNextAnswer));
  const QORWebSettings settings = Settings(mode, retry, h.peer.BaseUrl());
  BuiltAnswer answerBuilt;
  if (built) {
    const std::string text(input, 1 + AnswerChoices::kBytes);
    answerBuilt = BuildAnswer(AnswerChoices::Read(data + 1), text, settings.compression, request.method[0] == 'H');
    h.peer.Script({answerBuilt.wire});
  } else {
    h.peer.Script(Split(input.substr(1)));
  }
  h.logged.clear();
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  QORUnicodeString answer;
  const HRESULT rc = QORCfgWebServices::CallWebService(request.method, kPath, request.body, answer);
  const std::string text(answer.View());
  Describe(rc, text);
  CheckAny(rc, text, settings, request, input);
  if (built) CheckBuilt(rc, text, settings, answerBuilt, ((mode >> 4) & 3) == 2);
  // The buffer goes back to the thread for the next input's answer.
  QORCfgWebServices::ReleaseAnswer(answer);
  return 0;
}
