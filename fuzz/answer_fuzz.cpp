// Feeds arbitrary bytes as the server's answer to the operations. The first
// byte chooses the operation; the rest is the answer text.
//
// Built with QOR_FUZZ_TRACED, every trace switch is on and the lines are
// written to a file as a reader would get them, and each line is checked:
// five fields, and no control byte an answer could have put there.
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

// Every line: level, file, line number, method and text, tab-separated; no
// other tab, no line end inside, no C0 control or DEL.
void CheckTraceLine(const std::string& line) {
  int tabs = 0;
  for (unsigned char c : line) {
    if (c == '\t')
      ++tabs;
    else if (c < 0x20 || c == 0x7F)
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
