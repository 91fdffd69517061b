/// \file
/// Web-service layer of the stand-in platform.
///
/// CallWebService hands each request to the current transport. The default
/// transport speaks HTTP(S) through libcurl, configured from the environment
/// (see QORWebSettings::FromEnvironment); a host may replace the settings or
/// the whole transport (QORWebTransport.h).
#pragma once

#include <memory>
#include <vector>

#include "QORLists.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"
#include "QORWebTransport.h"

/// The web-service layer: the call every operation makes, the current
/// transport and the calling thread's failure record.
class QOR_PLATFORM_API QORCfgWebServices {
 public:
  /// Sends the request through the current transport. The first call without
  /// an installed transport makes the HTTP transport from the environment.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                const QORUnicodeString& body, QORUnicodeString& out_answer);
  /// The same, the request taking the body's memory instead of a copy of it;
  /// `body` is left empty.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path, QORUnicodeString&& body,
                                QORUnicodeString& out_answer);
  /// Gives the memory of an answer the caller is done with back to the calling
  /// thread, which receives its next answer into it (one buffer per thread, up
  /// to 64 MiB); `answer` is left empty.
  static void ReleaseAnswer(QORUnicodeString& answer);
  /// Whether released answers are kept for the next call (the default). A
  /// process that makes one call, such as a command-line tool, turns it off so
  /// that an answer's memory is returned as soon as it is parsed.
  static void KeepAnswerBuffers(bool keep);
  /// One physical-id text per identifier of the list, in list order.
  static HRESULT BuildJsonList(const QORListValQORPLMID& ids, std::vector<QORUnicodeString>& out_pids);

  /// Installs the transport used from now on; null restores the default.
  static void SetTransport(std::shared_ptr<QORWebTransport> transport);
  static std::shared_ptr<QORWebTransport> GetTransport();  ///< The current transport.

  /// What the calling thread's last CallWebService saw when it failed;
  /// Kind::None after a call that succeeded. The HTTP transport describes its
  /// failures itself; for any other transport the kind follows the result.
  static QORWebFailure LastFailure();
};
