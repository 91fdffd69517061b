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

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {
constexpr size_t kHugePage = size_t(2) << 20;

// The distance from `p` up to the next multiple of `unit` (a power of two).
size_t ToBoundary(const char* p, size_t unit) { return (unit - reinterpret_cast<uintptr_t>(p) % unit) % unit; }
}  // namespace
#endif

bool QORAdviseHugePages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kQORHugePageAdviceFrom) return false;
  // Inward to whole huge pages: the partial pages at either end may belong
  // to other blocks, and advising them would only split the mapping.
  char* const start = static_cast<char*>(data);
  const size_t lead = ToBoundary(start, kHugePage);
  if (lead >= size) return false;
  const size_t whole = (size - lead) / kHugePage * kHugePage;
  return whole > 0 && madvise(start + lead, whole, MADV_HUGEPAGE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

void QORReleaseHugePageTail(void* data, size_t size, size_t used) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kQORHugePageAdviceFrom || used >= size) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* const start = static_cast<char*>(data);
  // From the first whole page past the use to the next huge-page boundary,
  // within the block's advised part.
  const size_t from = used + ToBoundary(start + used, page);
  const size_t lead = ToBoundary(start, kHugePage);
  const size_t advisedEnd = size < lead ? 0 : lead + (size - lead) / kHugePage * kHugePage;
  const size_t to = std::min(used + ToBoundary(start + used, kHugePage), advisedEnd);
  if (from < to) madvise(start + from, to - from, MADV_DONTNEED);
#else
  (void)data;
  (void)size;
  (void)used;
#endif
}
