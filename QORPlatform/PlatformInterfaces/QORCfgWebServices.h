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
  /// \param method the request's method, "GET", "POST"...; the HTTP transport
  ///        refuses one that is not an HTTP token.
  /// \param path appended to the base URL, one slash between them.
  /// \param body the request body, copied and sent as is; empty for none.
  /// \param out_answer on success the answer body, decoded, possibly empty;
  ///        what it held is dropped, its memory possibly exchanged for the
  ///        thread's kept buffer. Empty on a failure of the HTTP transport; a
  ///        fault set for the call leaves it as it was.
  /// \return the transport's result. The HTTP transport gives S_OK for a 2xx
  ///         answer, QOR_E_WS_HTTP_STATUS(status) for any other status,
  ///         QOR_E_WS_NOT_CONFIGURED, QOR_E_WS_TRANSPORT, QOR_E_WS_TIMEOUT,
  ///         QOR_E_WS_TOO_LARGE, QOR_E_WS_NO_CREDENTIAL (its credential
  ///         provider gave no value), E_INVALIDARG for a method that is not a
  ///         token, E_OUTOFMEMORY; the fault's result when one is set for the
  ///         call (QORPlatformFaults). LastFailure tells what a failure saw.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path,
                                const QORUnicodeString& body, QORUnicodeString& out_answer);
  /// The same, the request taking the body's memory instead of a copy of it;
  /// `body` is left empty.
  /// \param method the request's method, "GET", "POST"...
  /// \param path appended to the base URL, one slash between them.
  /// \param body the request body, sent as is; empty for none. Left empty
  ///        however the call ends.
  /// \param out_answer on success the answer body, as for the copying form.
  /// \return the transport's result, as for the copying form.
  static HRESULT CallWebService(const QORUnicodeString& method, const QORUnicodeString& path, QORUnicodeString&& body,
                                QORUnicodeString& out_answer);
  /// Gives the memory of an answer the caller is done with back to the calling
  /// thread, which receives its next answer into it (one buffer per thread, up
  /// to 64 MiB); `answer` is left empty.
  /// \param answer the answer; its memory is kept when it is larger than what
  ///        the thread keeps and within the bound, and freed otherwise (or
  ///        when answers are not kept).
  static void ReleaseAnswer(QORUnicodeString& answer);
  /// Whether released answers are kept for the next call (the default). A
  /// process that makes one call, such as a command-line tool, turns it off so
  /// that an answer's memory is returned as soon as it is parsed.
  /// \param keep true keeps released answers; false frees each one as it is
  ///        released, and the calling thread's kept buffer at once.
  static void KeepAnswerBuffers(bool keep);
  /// One physical-id text per identifier of the list, in list order.
  /// \param ids the identifiers; none gives no text.
  /// \param out_pids the physical ids, appended after what it held (nothing is
  ///        cleared); on a failure the ids before the failing one stay.
  /// \return S_OK; the first failing GetPhysicalID's result (E_INVALIDARG for
  ///         a null identifier); the fault's result when one is set for the
  ///         call (QORPlatformFaults).
  static HRESULT BuildJsonList(const QORListValQORPLMID& ids, std::vector<QORUnicodeString>& out_pids);

  /// Installs the transport used from now on; null restores the default.
  /// \param transport the transport for later calls, which calls already
  ///        under way do not see; null makes the next call build the HTTP
  ///        transport from the environment again.
  static void SetTransport(std::shared_ptr<QORWebTransport> transport);
  /// The current transport.
  /// \return the installed transport; without one, the HTTP transport made
  ///         from the environment, installed for later calls. Never null.
  static std::shared_ptr<QORWebTransport> GetTransport();

  /// What the calling thread's last CallWebService saw when it failed;
  /// Kind::None after a call that succeeded. The HTTP transport describes its
  /// failures itself; for any other transport the kind follows the result.
  /// \return a copy of the calling thread's record: kind None before its
  ///         first call and after a success; at least one attempt counted
  ///         after a failure.
  static QORWebFailure LastFailure();
};
