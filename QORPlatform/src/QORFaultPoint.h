// The platform's fault points: each failable platform call asks Hit whether
// it must fail now. The decision belongs to the test-support library
// (QORPlatform/TestSupport), which defines QORPlatformFaultHook; in a process
// without it the weak reference stays null and Hit costs one test of it.
// Nothing of this is exported.
#pragma once

#include "QORSystem.h"

enum class QORPlatformOp : int {
  GetPLMID = 0,
  IsSimple,
  IsValidForRemoteUsage,
  GetPhysicalID,
  BuildJsonList,
  GetPLMIDFromUUID,
  GetPLMIDFromPid,
  GetAttributes,
  ConvertBinaryToString,
  QueryPLMIDByPhysicalId,
  CallWebService,
  Count
};

// Defined by the test-support library: counts the call of `op` and tells
// whether it must fail now; `result` (and `keep`, when not null) then hold
// what to do. Resolved by the dynamic loader from the process, if present.
extern "C" bool QORPlatformFaultHook(int op, HRESULT* result, int* keep) __attribute__((weak, visibility("default")));

namespace qorfault {
inline bool Hit(QORPlatformOp op, HRESULT& result, int* keep = nullptr) {
  return QORPlatformFaultHook != nullptr && QORPlatformFaultHook(static_cast<int>(op), &result, keep);
}
}  // namespace qorfault
