#include "QORPlatformFaults.h"

#include <atomic>
#include <mutex>

namespace {
constexpr int kOps = static_cast<int>(QORPlatformOp::Count);

struct Slot {
  std::atomic<bool> armed{false};
  std::atomic<int> calls{0};
  QORPlatformFault fault;
  int seen = 0;  // calls since the fault was set
};

Slot g_slots[kOps];
std::mutex g_mutex;
// Whether the seam is watched at all (set by the first Set or Reset): until
// then Hit reads this flag alone, with no shared counter to write.
std::atomic<bool> g_engaged{false};
}  // namespace

namespace QORPlatformFaults {
void Set(QORPlatformOp op, const QORPlatformFault& fault) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot& slot = g_slots[static_cast<int>(op)];
  slot.fault = fault;
  slot.seen = 0;
  slot.armed.store(true);
  g_engaged.store(true);
}

void Clear(QORPlatformOp op) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_slots[static_cast<int>(op)].armed.store(false);
}

void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Slot& slot : g_slots) {
    slot.armed.store(false);
    slot.calls.store(0);
  }
  g_engaged.store(true);
}

int Calls(QORPlatformOp op) { return g_slots[static_cast<int>(op)].calls.load(); }

}  // namespace QORPlatformFaults

extern "C" bool QORPlatformFaultHook(int op, HRESULT* result, int* keep) {
  if (!g_engaged.load(std::memory_order_relaxed) || op < 0 || op >= kOps) return false;
  Slot& slot = g_slots[op];
  slot.calls.fetch_add(1, std::memory_order_relaxed);
  if (!slot.armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!slot.armed.load()) return false;
  int n = slot.seen++;
  const QORPlatformFault& f = slot.fault;
  if (n < f.skip) return false;
  if (f.times >= 0 && n >= f.skip + f.times) return false;
  *result = f.result;
  if (keep) *keep = f.keep;
  return true;
}
