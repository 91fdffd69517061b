// Feeds arbitrary bytes as the server's answer to the operations. The first
// byte chooses the operation; the rest is the answer text.
//
// Built with QOR_FUZZ_TRACED, every trace switch is on and the lines are
// written to a file as a reader would get them, and each line is checked:
// five fields in UTF-8, and no control an answer could have put there.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "QORScriptedTransport.h"
#include "fuzz_ops.h"

namespace {
#if defined(QOR_FUZZ_TRACED)
constexpr bool kTraced = true;
#else
constexpr bool kTraced = false;
#endif

int g_traceFile = -1;  // the written trace lines of the current input

// Writes the trace lines to a memory file that each input reads back.
void TraceToFile() {
  g_traceFile = memfd_create("trace", 0);
  if (g_traceFile < 0 || !PLMCfgInTraceClass::SetDestination("/proc/self/fd/" + std::to_string(g_traceFile))) {
    std::perror("trace file");
    std::abort();
  }
  PLMCfgInTraceClass::SetPerfoActivated(true);
}

std::shared_ptr<QORScriptedTransport> Setup() {
  auto transport = std::make_shared<QORScriptedTransport>();
  QORCfgWebServices::SetTransport(transport);
  FuzzTracing(false);
  if (kTraced) {
    TraceToFile();
  } else {
    // Error lines are written whatever the setting; keep them out of the
    // output.
    PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  }
  // The member count that a traced product-configuration call prints.
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
  return transport;
}

// The code point of the UTF-8 sequence at `p` (at most `left` bytes) and its
// length; 0 as length when it is not well-formed.
uint32_t Decode(const unsigned char* p, size_t left, size_t& length) {
  length = 0;
  const unsigned char c = p[0];
  const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  length = n;
  return cp;
}

bool IsBidiControl(uint32_t cp) {
  return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Every line: level, file, line number, method and text, tab-separated, in
// UTF-8; no other tab, no line end inside, and none of the controls that
// could steer a terminal (C0, DEL, C1, bidirectional).
void CheckTraceLine(const std::string& line) {
  int tabs = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
  for (size_t at = 0, length = 0; at < line.size(); at += length) {
    const uint32_t cp = Decode(p + at, line.size() - at, length);
    if (length == 0) std::abort();
    if (cp == '\t')
      ++tabs;
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || IsBidiControl(cp))
      std::abort();
  }
  if (tabs != 4) std::abort();
}

void CheckTraceFile() {
  struct stat st;
  if (fstat(g_traceFile, &st) != 0) std::abort();
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (pread(g_traceFile, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  if (ftruncate(g_traceFile, 0) != 0) std::abort();
  if (!text.empty() && text.back() != '\n') std::abort();
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    CheckTraceLine(text.substr(from, end - from));
}
}  // namespace

void FuzzTracing(bool on) { PLMCfgInTraceClass::SetActivated(on || kTraced); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<QORScriptedTransport> transport = Setup();
  if (size == 0) return 0;
  unsigned selector = data[0];
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  transport->ClearRequests();
  switch (selector % 3) {
    case 0:
      FuzzConfiguredEntity(*transport, selector / 3, answer);
      break;
    case 1:
      FuzzFilterable(*transport, selector / 3, answer);
      break;
    default:
      FuzzProdConf(*transport, selector / 3, answer);
      break;
  }
  if (kTraced) CheckTraceFile();
  return 0;
}
