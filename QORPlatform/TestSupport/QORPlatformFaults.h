// The stand-in platform's fault seam, for tests: one mechanism through which a
// test makes any failable platform call return a chosen result, and counts
// how often each was called. Until a test first sets a fault or resets the
// seam, a call costs one relaxed load of one flag and nothing is counted.
// The platform asks through QORPlatformFaultHook (QORFaultPoint.h), defined
// here; an installed platform carries none of it.
#pragma once

#include "QORFaultPoint.h"
#include "QORSystem.h"

struct QORPlatformFault {
  // What the call returns instead of doing its work. A non-negative result
  // still makes the call skip its work, except for BuildJsonList with `keep`.
  HRESULT result = E_FAIL;
  // Calls that run normally before the fault applies.
  int skip = 0;
  // How many calls fail once the fault applies; -1 for all of them.
  int times = -1;
  // BuildJsonList only: when >= 0 the call does its work, keeps only the
  // first `keep` physical ids and returns `result`.
  int keep = -1;
};

namespace QORPlatformFaults {
void Set(QORPlatformOp op, const QORPlatformFault& fault);
void Clear(QORPlatformOp op);
// Clears every fault and every call count, and starts counting.
void Reset();
// Number of calls of `op` since the last Reset (0 before the first).
int Calls(QORPlatformOp op);
}  // namespace QORPlatformFaults
