/// \file
/// The stand-in platform's fault seam: one mechanism through which a host or a
/// test makes any failable platform call return a chosen result, and counts
/// how often each was called. Until a host or a test first sets a fault or
/// resets the seam, a call costs one relaxed load of one flag and nothing is
/// counted.
#pragma once

#include "QORSystem.h"

/// The failable platform calls, one value each (named after the call).
enum class QORPlatformOp : int {
  GetPLMID = 0,            ///< QORCfgInfraServices::GetPLMID
  IsSimple,                ///< QORPLMID::IsSimple
  IsValidForRemoteUsage,   ///< QORPLMID::IsValidForRemoteUsage
  GetPhysicalID,           ///< QORCfgBasicInfraServices::GetPhysicalID
  BuildJsonList,           ///< QORCfgNavigationServices::BuildJsonList
  GetPLMIDFromUUID,        ///< QORCfgNavigationServices::GetPLMIDFromUUID
  GetPLMIDFromPid,         ///< QORCfgNavigationServices::GetPLMIDFromPid
  GetAttributes,           ///< QORCfgModelServices::GetAttributes
  ConvertBinaryToString,   ///< QORCfgTypesConversionServices::ConvertBinaryToString
  QueryPLMIDByPhysicalId,  ///< QORCfgFilteringNavServices::QueryPLMIDByPhysicalId
  CallWebService,          ///< QORCfgWebServices::CallWebService
  Count                    ///< the number of calls, not a call
};

/// A fault of one platform call: what it returns, from which call on and how
/// many times.
struct QORPlatformFault {
  /// What the call returns instead of doing its work. A non-negative result
  /// still makes the call skip its work, except for BuildJsonList with `keep`.
  HRESULT result = E_FAIL;
  /// Calls that run normally before the fault applies.
  int skip = 0;
  /// How many calls fail once the fault applies; -1 for all of them.
  int times = -1;
  /// BuildJsonList only: when >= 0 the call does its work, keeps only the
  /// first `keep` physical ids and returns `result`.
  int keep = -1;
};

namespace QORPlatformFaults {
/// Makes the calls of \a op fail as \a fault says, from now on.
QOR_PLATFORM_API void Set(QORPlatformOp op, const QORPlatformFault& fault);
/// Removes the fault of \a op: its calls do their work again.
QOR_PLATFORM_API void Clear(QORPlatformOp op);
/// Clears every fault and every call count, and starts counting.
QOR_PLATFORM_API void Reset();
/// Number of calls of `op` since the last Reset (0 before the first).
QOR_PLATFORM_API int Calls(QORPlatformOp op);

/// For the platform's own components: counts the call and tells whether it
/// must fail now; `result` (and `keep`) then hold what to do.
QOR_PLATFORM_API bool Hit(QORPlatformOp op, HRESULT& result, int* keep = nullptr);
}  // namespace QORPlatformFaults
