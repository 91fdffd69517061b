#include "PLMCfgInTraceClass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "QORTraceEscape.h"

namespace {
using qortrace::AppendEscaped;
// -1: not read yet, 0 off, 1 on.
std::atomic<int> g_activated{-1};
std::atomic<int> g_perfo{-1};

int ReadSwitch(std::atomic<int>& value, const char* variable) {
  int v = value.load(std::memory_order_relaxed);
  if (v >= 0) return v;
  const char* env = QORGetEnv(variable);
  int fromEnv = (env && *env && std::strcmp(env, "0") != 0) ? 1 : 0;
  value.compare_exchange_strong(v, fromEnv);
  return value.load();
}

// Opens a trace destination for appending, or null with errno set. Opening
// does not block (a FIFO without a reader would hold the process forever),
// and only a regular file or a character device (a terminal, /dev/null) that
// takes a write of nothing is taken: a FIFO or a socket could block any later
// write, and /dev/full refuses every one.
FILE* OpenDestination(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || write(fd, "", 0) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}

struct Output {
  std::mutex mutex;
  bool configured = false;
  FILE* file = nullptr;  // null: standard error
  PLMCfgInTraceClass::Sink sink;
  bool exclusive = true;

  ~Output() {
    if (file) std::fclose(file);
  }
  void ConfigureLocked() {
    if (configured) return;
    configured = true;
    const char* path = QORGetEnv("QOR_TRACE_FILE");
    // A destination that cannot be used leaves the lines on standard error.
    if (path && *path && std::strcmp(path, "-") != 0) file = OpenDestination(path);
  }
};

Output& Out() {
  static Output output;
  return output;
}

// Per thread and trace object: the method text and the line being built.
struct ThreadState {
  std::string method;
  std::string text;
  int level = 0;
};

ThreadState& State(const PLMCfgInTraceClass* trace) {
  thread_local std::unordered_map<const PLMCfgInTraceClass*, ThreadState> states;
  return states[trace];
}

const char kHex[] = "0123456789ABCDEF";

void AppendByteEscape(std::string& out, unsigned char u) {
  out += "\\x";
  out += kHex[u >> 4];
  out += kHex[u & 0xF];
}

// Length of the well-formed UTF-8 sequence at `p` (before `end`) and its code
// point, or 0 when the bytes there are not one. Whether they are is the
// platform's one UTF-8 check (QORUtf8); the code point is then only read.
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
  const unsigned char b = *p;
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n || !QORUtf8::IsValid(reinterpret_cast<const char*>(p), n)) return 0;
  cp = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return n;
}

// The C1 controls and the bidirectional controls: a terminal acts on them
// (the 8-bit CSI among the former) or reorders the text shown around them.
bool IsInvisibleControl(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

const char* BaseName(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}
}  // namespace

// Tabs, line ends and backslashes as \t \n \r \\, every other C0 control,
// DEL and any byte that is not part of well-formed UTF-8 as \xHH, the C1 and
// bidirectional controls as \u{XXXX}: so that no answer text can send
// terminal escapes to the reader.
void qortrace::AppendEscaped(std::string& out, const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char u = *p;
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out += static_cast<char>(u);
      ++p;
      continue;
    }
    const char* named = u == '\t' ? "\\t" : u == '\n' ? "\\n" : u == '\r' ? "\\r" : u == '\\' ? "\\\\" : nullptr;
    uint32_t cp = 0;
    const size_t n = u >= 0x80 ? DecodeUtf8(p, end, cp) : 0;
    if (named) {
      out += named;
    } else if (n == 0) {
      AppendByteEscape(out, u);
    } else if (IsInvisibleControl(cp)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n == 0 ? 1 : n;
  }
}

PLMCfgInTraceClass::PLMCfgInTraceClass(const char* name, const char* domain)
    : _name(name ? name : ""), _domain(domain ? domain : "") {}

PLMCfgInTraceClass::~PLMCfgInTraceClass() = default;

bool PLMCfgInTraceClass::IsActivated() const { return ReadSwitch(g_activated, "QOR_TRACE") == 1; }
bool PLMCfgInTraceClass::IsPerfoActivated() const { return ReadSwitch(g_perfo, "QOR_TRACE_PERFO") == 1; }

void PLMCfgInTraceClass::SetMethod(const char* method) { State(this).method = method ? method : ""; }
void PLMCfgInTraceClass::RemoveMethod() { State(this).method.clear(); }

PLMCfgInTraceClass& PLMCfgInTraceClass::beginTrace(int level) {
  ThreadState& s = State(this);
  s.text.clear();
  s.level = level;
  return *this;
}

PLMCfgInTraceClass& PLMCfgInTraceClass::operator<<(const char* text) {
  if (text) State(this).text += text;
  return *this;
}

PLMCfgInTraceClass& PLMCfgInTraceClass::operator<<(int value) {
  State(this).text += std::to_string(value);
  return *this;
}

PLMCfgInTraceClass& PLMCfgInTraceClass::operator<<(long value) {
  State(this).text += std::to_string(value);
  return *this;
}

PLMCfgInTraceClass& PLMCfgInTraceClass::operator<<(const QORUnicodeString& text) {
  State(this).text += text.View();
  return *this;
}

void PLMCfgInTraceClass::endTraceWithLineNumber(int level, int line, const char* file) {
  ThreadState& s = State(this);
  QORTraceLine record;
  record.object = _name;
  record.level = level;
  record.file = BaseName(file);
  record.line = line;
  record.method = s.method;
  record.text.swap(s.text);

  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mutex);
  if (out.sink) {
    out.sink(record);
    if (out.exclusive) return;
  }
  out.ConfigureLocked();
  std::string text = std::to_string(level) + '\t';
  AppendEscaped(text, record.file);
  text += '\t' + std::to_string(line) + '\t';
  AppendEscaped(text, record.method);
  text += '\t';
  AppendEscaped(text, record.text);
  text += '\n';
  FILE* f = out.file ? out.file : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

const char* PLMCfgInTraceClass::GetError() { return "!!! ERROR !!!"; }
const char* PLMCfgInTraceClass::GetErrorIndent() { return "    "; }

const PLMCfgInTraceClass::MacroTable PLMCfgInTraceClass::valueToMacro{};

const char* PLMCfgInTraceClass::MacroTable::Find(long code) const {
  struct Entry {
    uint32_t code;
    const char* name;
  };
  static const Entry kTable[] = {
      {0x00000000u, "S_OK"},
      {0x00000001u, "S_FALSE"},
      {0x80004005u, "E_FAIL"},
      {0x80070057u, "E_INVALIDARG"},
      {0x8000FFFFu, "E_UNEXPECTED"},
      {0x80098122u, "E_NOT_INDEXED"},
      {0x00090108u, "S_PARTIALLY_FAILED"},
      {0x8007000Eu, "E_OUTOFMEMORY"},
      {0x80098301u, "QOR_E_WS_NOT_CONFIGURED"},
      {0x80098302u, "QOR_E_WS_TRANSPORT"},
      {0x80098303u, "QOR_E_WS_TIMEOUT"},
      {0x80098304u, "QOR_E_WS_TOO_LARGE"},
      {0x80098305u, "QOR_E_WS_CANCELLED"},
      {0x80098306u, "QOR_E_WS_NO_CREDENTIAL"},
      {0x80098310u, "QOR_E_JSON_PARSE"},
      {0x80098311u, "QOR_E_JSON_NOT_FOUND"},
      {0x80098312u, "QOR_E_JSON_TYPE"},
      {0x80098320u, "QOR_E_PLMID_NOT_FOUND"},
  };
  // Result codes are 32-bit; a long may hold one sign-extended.
  if (code < INT32_MIN || code > static_cast<long>(UINT32_MAX)) return nullptr;
  uint32_t c = static_cast<uint32_t>(code);
  for (const Entry& e : kTable) {
    if (e.code == c) return e.name;
  }
  return nullptr;
}

void PLMCfgInTraceClass::SetActivated(bool on) { g_activated.store(on ? 1 : 0); }
void PLMCfgInTraceClass::SetPerfoActivated(bool on) { g_perfo.store(on ? 1 : 0); }

bool PLMCfgInTraceClass::SetDestination(const std::string& path) {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mutex);
  FILE* f = nullptr;
  if (!path.empty() && path != "-") {
    f = OpenDestination(path.c_str());
    if (!f) return false;
  }
  if (out.file) std::fclose(out.file);
  out.file = f;
  out.configured = true;
  return true;
}

void PLMCfgInTraceClass::SetSink(Sink sink, bool exclusive) {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mutex);
  out.sink = std::move(sink);
  out.exclusive = exclusive;
}

void QORPlatformDiagnostics::SetSink(Sink sink) {
  if (!sink) {
    QORPlatformLog::SetSink(nullptr);
    PLMCfgInTraceClass::SetSink(nullptr, false);
    return;
  }
  auto shared = std::make_shared<Sink>(std::move(sink));
  QORPlatformLog::SetSink([shared](const std::string& component, const std::string& message) {
    Line line;
    line.component = component;
    line.text = message;
    (*shared)(line);
  });
  PLMCfgInTraceClass::SetSink(
      [shared](const QORTraceLine& traced) {
        Line line;
        line.source = Line::Source::Trace;
        line.component = traced.object;
        line.text = traced.text;
        line.trace = traced;
        (*shared)(line);
      },
      true);
}
