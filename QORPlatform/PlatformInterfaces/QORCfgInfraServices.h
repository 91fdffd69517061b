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
  /// \return true in the test-provider mode.
  static bool IsATSTProvider();
  /// Turns the test-provider mode on or off, whatever QOR_TST_PROVIDER says.
  /// \param on true for the test-provider mode.
  static void SetTSTProvider(bool on);
  /// The identifier of a client object (a QORStandInObject).
  /// \param object the object; null or an object of another kind is refused.
  /// \param out_id on success the object's identifier; left as it was on
  ///        failure.
  /// \return S_OK; E_INVALIDARG for a null pointer or an object of another
  ///         kind; the fault's result when one is set for the call
  ///         (QORPlatformFaults).
  static HRESULT GetPLMID(QORBaseUnknown* object, QORPLMID& out_id);
};

/// Basic services over identifiers.
class QOR_PLATFORM_API QORCfgBasicInfraServices {
 public:
  /// The identifier's physical-id text.
  /// \param id the identifier; the null identifier is refused.
  /// \param out_pid on success the physical id, replacing what it held; left
  ///        as it was on failure.
  /// \return S_OK; E_INVALIDARG for the null identifier; the fault's result
  ///         when one is set for the call (QORPlatformFaults).
  static HRESULT GetPhysicalID(const QORPLMID& id, QORUnicodeString& out_pid);
};

/// Conversions between the platform's value types.
class QOR_PLATFORM_API QORCfgTypesConversionServices {
 public:
  /// The text form of a binary value: its bytes in standard base64.
  /// \param value the bytes to convert; no bytes give the empty text.
  /// \param out_text on success the padded base64 text, replacing what it
  ///        held; left as it was on failure.
  /// \return S_OK; the fault's result when one is set for the call
  ///         (QORPlatformFaults).
  static HRESULT ConvertBinaryToString(const QORBinary& value, QORUnicodeString& out_text);
};

/// A performance scope: measures the time from construction to destruction.
/// When performance tracing is on (QORCfgTracePerfo::IsPerfoActivated), the
/// destructor writes one line with the elapsed time.
class QOR_PLATFORM_API QORCfgTracePerfo {
 public:
  /// Starts the scope called \a name.
  /// \param name the scope's name in its trace lines; null for no name.
  explicit QORCfgTracePerfo(const char* name);
  ~QORCfgTracePerfo();  ///< Ends the scope, writing its line when performance tracing is on.
  QORCfgTracePerfo(const QORCfgTracePerfo&) = delete;
  QORCfgTracePerfo& operator=(const QORCfgTracePerfo&) = delete;
  /// The text that opens the scope in the trace.
  /// \return "PERFO begin " and the scope's name; valid until the next call
  ///         or the end of the scope.
  const char* beginPerfo();

 private:
  std::string _name;
  std::string _begin;
  std::chrono::steady_clock::time_point _start;
};

/// Attribute names given to QORCfgModelServices::GetAttributes.
QOR_PLATFORM_API extern const char* const A_name;           ///< "name": an object's name.
QOR_PLATFORM_API extern const char* const A_MarketingName;  ///< "marketingName": its marketing name.
