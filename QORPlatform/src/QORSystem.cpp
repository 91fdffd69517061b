#include "QORSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

QORBaseUnknown::~QORBaseUnknown() = default;

QORBinary::QORBinary(const void* data, size_t size)
    : _bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size) {}

QORBinary::QORBinary(const std::string& bytes) : _bytes(bytes.begin(), bytes.end()) {}

const char* QORGetEnv(const char* name) { return name ? std::getenv(name) : nullptr; }

namespace {
std::mutex g_logMutex;
QORPlatformLog::Sink g_logSink;
}  // namespace

namespace QORPlatformLog {
void Write(const std::string& component, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_logSink) {
    g_logSink(component, message);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", component.c_str(), message.c_str());
}

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logSink = std::move(sink);
}
}  // namespace QORPlatformLog
