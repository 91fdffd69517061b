#include "QORSystem.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

QORBaseUnknown::~QORBaseUnknown() = default;

QORBinary::QORBinary(const void* data, size_t size)
    : _bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size) {}

QORBinary::QORBinary(const std::string& bytes) : _bytes(bytes.begin(), bytes.end()) {}

const char* QORGetEnv(const char* name) { return name ? std::getenv(name) : nullptr; }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
}  // namespace
#endif

bool QORAdviseHugePages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kQORHugePageAdviceFrom) return false;
  // Inward to whole huge pages: the partial pages at either end may belong
  // to other blocks, and advising them would only split the mapping.
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end <= begin) return false;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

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

void QORReleaseHugePageTail(void* data, size_t size, size_t used) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kQORHugePageAdviceFrom || used >= size) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // From the first whole page past the use to the next huge-page boundary,
  // within the block's advised part.
  const uintptr_t from = (start + used + page - 1) & ~(page - 1);
  const uintptr_t to = std::min((start + used + kHugePage - 1) & ~(kHugePage - 1), (start + size) & ~(kHugePage - 1));
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)data;
  (void)size;
  (void)used;
#endif
}
