/// \file
/// System component of the stand-in platform: result codes, the export
/// macro, the base object, binary values, the environment lookup and the
/// platform log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Marks a declaration as exported by the QORStandInPlatform library.
#if defined(_WIN32)
#define QOR_PLATFORM_API __declspec(dllexport)
#else
#define QOR_PLATFORM_API __attribute__((visibility("default")))
#endif

/// A result code: signed 32 bits, negative on failure.
typedef int32_t HRESULT;

/// The result code whose 32 bits are those of the unsigned value \a v.
#define QOR_HR(v) static_cast<HRESULT>(static_cast<uint32_t>(v))

constexpr HRESULT S_OK = 0;                                  ///< Success.
constexpr HRESULT S_FALSE = 1;                               ///< Success, with a negative answer.
constexpr HRESULT E_FAIL = QOR_HR(0x80004005u);              ///< Failure without a more precise code.
constexpr HRESULT E_INVALIDARG = QOR_HR(0x80070057u);        ///< An argument that cannot be used.
constexpr HRESULT E_UNEXPECTED = QOR_HR(0x8000FFFFu);        ///< A state that should not occur.
constexpr HRESULT E_NOT_INDEXED = QOR_HR(0x80098122u);       ///< No item at the position asked for.
constexpr HRESULT S_PARTIALLY_FAILED = QOR_HR(0x00090108u);  ///< Success for some items, failure for others.

/// Codes of the stand-in platform itself: memory could not be had.
constexpr HRESULT E_OUTOFMEMORY = QOR_HR(0x8007000Eu);
/// Web-service layer: no server configured (or a setting that cannot work).
constexpr HRESULT QOR_E_WS_NOT_CONFIGURED = QOR_HR(0x80098301u);
/// Web-service layer: transport failure (DNS, refused, reset, TLS).
constexpr HRESULT QOR_E_WS_TRANSPORT = QOR_HR(0x80098302u);
/// Web-service layer: no complete answer within the timeout.
constexpr HRESULT QOR_E_WS_TIMEOUT = QOR_HR(0x80098303u);
/// Web-service layer: an answer larger than the configured limit.
constexpr HRESULT QOR_E_WS_TOO_LARGE = QOR_HR(0x80098304u);
/// Web-service layer: the host cancelled the call (QORWebCallScope).
constexpr HRESULT QOR_E_WS_CANCELLED = QOR_HR(0x80098305u);
/// Web-service layer: the host's credential provider gave no Authorization
/// value (QORWebCredentials); nothing was sent.
constexpr HRESULT QOR_E_WS_NO_CREDENTIAL = QOR_HR(0x80098306u);
/// A status outside 2xx: 0x80190000 plus the HTTP status (404 -> 0x80190194).
constexpr HRESULT QOR_E_WS_HTTP_STATUS_BASE = QOR_HR(0x80190000u);
/// The result code of an answer with the HTTP \a status outside 2xx:
/// QOR_E_WS_HTTP_STATUS_BASE | status.
/// \param status the HTTP status; only its low 16 bits are used.
/// \return the failure code for that status.
inline HRESULT QOR_E_WS_HTTP_STATUS(int status) {
  return QOR_HR(0x80190000u | (static_cast<uint32_t>(status) & 0xFFFFu));
}
/// JSON facility: a text that is not JSON.
constexpr HRESULT QOR_E_JSON_PARSE = QOR_HR(0x80098310u);
/// JSON facility: a member or element that is absent.
constexpr HRESULT QOR_E_JSON_NOT_FOUND = QOR_HR(0x80098311u);
/// JSON facility: a value of another type than the one asked for.
constexpr HRESULT QOR_E_JSON_TYPE = QOR_HR(0x80098312u);
/// Identifiers: a physical id unknown to the identifier map.
constexpr HRESULT QOR_E_PLMID_NOT_FOUND = QOR_HR(0x80098320u);

/// Whether the result code \a hr is a success (not negative).
#define QOR_SUCCEEDED(hr) ((hr) >= 0)
/// Whether the result code \a hr is a failure (negative).
#define QOR_FAILED(hr) ((hr) < 0)

/// A boolean of the platform's interfaces: 0 false, anything else true.
typedef unsigned char QORBoolean;

/// Base of the client's objects. In the stand-in, an object is what carries an
/// identifier (see QORPLMID.h, QORStandInObject).
class QOR_PLATFORM_API QORBaseUnknown {
 public:
  virtual ~QORBaseUnknown();
};

/// A binary value (the compiled form of a filterable instance).
class QOR_PLATFORM_API QORBinary {
 public:
  QORBinary() = default;
  /// A copy of the \a size bytes at \a data.
  /// \param data the bytes; may be null only when \a size is 0.
  /// \param size the number of bytes to copy.
  QORBinary(const void* data, size_t size);
  /// A copy of the bytes of \a bytes.
  /// \param bytes the bytes to copy, NULs included.
  explicit QORBinary(const std::string& bytes);
  /// The bytes.
  /// \return the first of Size() bytes, valid as long as the value lives; null
  ///         or dangling when Size() is 0.
  const unsigned char* Data() const { return _bytes.data(); }
  /// The number of bytes.
  /// \return the length of the value in bytes.
  size_t Size() const { return _bytes.size(); }
  /// Whether both hold the same bytes.
  /// \param o the value to compare with.
  /// \return true when the sizes and every byte are equal.
  bool operator==(const QORBinary& o) const { return _bytes == o._bytes; }

 private:
  std::vector<unsigned char> _bytes;
};

/// The value of an environment variable.
/// \param name the variable's name; null gives null.
/// \return the variable's value (the environment's own text, valid until the
///         environment changes), or null when it is not set.
QOR_PLATFORM_API const char* QORGetEnv(const char* name);

/// Blocks from this size on are worth backing by huge pages.
constexpr size_t kQORHugePageAdviceFrom = size_t(4) << 20;

/// Advises that a fresh block, not yet written beyond its first page, be
/// backed by huge pages as it fills: its whole 2 MiB pages, by one madvise.
/// One fault then maps 2 MiB instead of 4 KiB. Does nothing for a block
/// under kQORHugePageAdviceFrom or where the system refuses the advice;
/// true when the advice was taken. Pages already touched stay as they are.
/// \param data the block's start; null does nothing.
/// \param size the block's size in bytes.
/// \return true when the system took the advice for at least one whole huge
///         page inside the block; false when nothing was advised (also on a
///         system without huge pages).
QOR_PLATFORM_API bool QORAdviseHugePages(void* data, size_t size);

/// Gives back the pages of such a block past its first `used` bytes, up to
/// the end of the huge page where that use ends: a huge page maps all of its
/// 2 MiB at its first fault, however little of it the block fills. The bytes
/// past `used` read as zeros afterwards. Does nothing for a small block.
/// \param data the block's start, as given to QORAdviseHugePages; null does
///        nothing.
/// \param size the block's size in bytes, as given to QORAdviseHugePages.
/// \param used the bytes in use from the start; the pages that hold them are
///        kept, and nothing is given back when \a used >= \a size.
QOR_PLATFORM_API void QORReleaseHugePageTail(void* data, size_t size, size_t used);

/// The platform log: short reasons for failures of platform components. The
/// default sink writes one line per message to standard error; a host (or a
/// test) can install its own. Secrets never reach it.
namespace QORPlatformLog {
/// Receives each message with the name of the component that wrote it.
typedef std::function<void(const std::string& component, const std::string& message)> Sink;
/// Gives \a message, from \a component ("web service"), to the sink; the
/// default sink writes "component: message" and a line end. Safe to call
/// from any thread: one message at a time reaches the sink.
/// \param component the name of the writing component.
/// \param message the reason, one line without a secret.
QOR_PLATFORM_API void Write(const std::string& component, const std::string& message);
/// Replaces the sink; an empty function restores the default.
/// \param sink the function that receives every later message.
QOR_PLATFORM_API void SetSink(Sink sink);
}  // namespace QORPlatformLog
