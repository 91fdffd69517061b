/// \file
/// Configuration infrastructure of the stand-in platform.
#pragma once

#include <chrono>

#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// The client's configuration infrastructure: the test-provider mode and the
/// identifiers of client objects.
class QOR_PLATFORM_API QORCfgInfraServices {
 public:
  /// True when the client runs on a test provider: no web service may be
  /// called. Off unless the host turns it on (SetTSTProvider) or the
  /// environment variable QOR_TST_PROVIDER is set when first asked.
  static bool IsATSTProvider();
  static void SetTSTProvider(bool on);  ///< Turns the test-provider mode on or off, whatever QOR_TST_PROVIDER says.
  /// The identifier of a client object (a QORStandInObject); E_INVALIDARG for
  /// a null pointer or an object of another kind.
  static HRESULT GetPLMID(QORBaseUnknown* object, QORPLMID& out_id);
};

/// Basic services over identifiers.
class QOR_PLATFORM_API QORCfgBasicInfraServices {
 public:
  /// The identifier's physical-id text; E_INVALIDARG for the null identifier.
  static HRESULT GetPhysicalID(const QORPLMID& id, QORUnicodeString& out_pid);
};

/// Conversions between the platform's value types.
class QOR_PLATFORM_API QORCfgTypesConversionServices {
 public:
  /// The text form of a binary value: its bytes in standard base64.
  static HRESULT ConvertBinaryToString(const QORBinary& value, QORUnicodeString& out_text);
};

/// A performance scope: measures the time from construction to destruction.
/// When performance tracing is on (QORCfgTracePerfo::IsPerfoActivated), the
/// destructor writes one line with the elapsed time.
class QOR_PLATFORM_API QORCfgTracePerfo {
 public:
  explicit QORCfgTracePerfo(const char* name);  ///< Starts the scope called \a name.
  ~QORCfgTracePerfo();
  QORCfgTracePerfo(const QORCfgTracePerfo&) = delete;
  QORCfgTracePerfo& operator=(const QORCfgTracePerfo&) = delete;
  /// The text that opens the scope in the trace.
  const char* beginPerfo();

 private:
  std::string _name;
  std::string _begin;
  std::chrono::steady_clock::time_point _start;
};

/// Attribute names given to QORCfgModelServices::GetAttributes.
QOR_PLATFORM_API extern const char* const A_name;           ///< "name": an object's name.
QOR_PLATFORM_API extern const char* const A_MarketingName;  ///< "marketingName": its marketing name.
