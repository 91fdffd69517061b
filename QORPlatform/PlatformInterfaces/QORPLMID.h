/// \file
/// Identification component of the stand-in platform: identifiers, physical
/// ids, identifier lists and the look-up of identifiers by physical id.
///
/// A stand-in identifier carries the physical id of its object, its element
/// count (0 for the null identifier, 1 for a simple one, more for a composite
/// one) and whether the object is saved on the server (valid for remote use).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QORLists.h"
#include "QOROmxCollections.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

class QORPLMID_Simple;
class QORPLMID_Any;

/// An identifier of an object: a reference-counted record that carries the
/// physical id, the element count and whether the object is saved on the
/// server. Copies share the record.
class QOR_PLATFORM_API QORPLMID {
 public:
  /// The null identifier.
  QORPLMID() = default;
  /// Shares the record of \a o.
  QORPLMID(const QORPLMID& o) noexcept : _data(o._data) {
    if (_data) _data->refs.fetch_add(1, std::memory_order_relaxed);
  }
  QORPLMID(QORPLMID&& o) noexcept : _data(o._data) { o._data = nullptr; }  ///< Takes the record of \a o.
  /// Takes the new reference before it drops the old one, so that assigning
  /// an identifier to itself keeps its record.
  QORPLMID& operator=(const QORPLMID& o) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    Data* const data = o._data;
    if (data) data->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    _data = data;
    return *this;
  }
  /// Takes the record of \a o, dropping its own.
  QORPLMID& operator=(QORPLMID&& o) noexcept {
    if (this != &o) {
      Release();
      _data = o._data;
      o._data = nullptr;
    }
    return *this;
  }
  ~QORPLMID() { Release(); }

  /// The identifier of the object with that physical id: simple, saved on the
  /// server. The empty text gives the null identifier.
  static QORPLMID FromPhysicalId(const QORUnicodeString& pid);
  /// A stand-in identifier with every property chosen: `elements` > 1 makes it
  /// composite (not simple), `remote` false marks an object not yet saved;
  /// `elements` 0 gives the null identifier.
  static QORPLMID Make(const QORUnicodeString& pid, int elements, bool remote);

  /// Element count: 0 for the null identifier.
  int Size() const { return _data ? _data->elements : 0; }
  /// Text form for traces: the physical id; "" for the null identifier.
  QORUnicodeString ToString(int mode = 0) const;
  /// Whether the identifier is simple, and that simple identifier.
  HRESULT IsSimple(QORBoolean& flag, QORPLMID_Simple& simple) const;
  /// Whether the object can be used on the server.
  HRESULT IsValidForRemoteUsage(QORBoolean& flag) const;
  QORPLMID_Any GetPhysicalId() const;  ///< The physical id, as a map key.
  /// The physical id's bytes, valid as long as a copy of this identifier
  /// lives; empty for the null identifier.
  std::string_view PhysicalIdText() const {
    return _data ? std::string_view(_data->Text(), _data->size) : std::string_view();
  }

  /// Equal: the same physical id, element count and saved state.
  bool operator==(const QORPLMID& o) const {
    if (_data == o._data) return true;
    if (!_data || !o._data) return false;
    return _data->hash == o._data->hash && _data->elements == o._data->elements && _data->remote == o._data->remote &&
           PhysicalIdText() == o.PhysicalIdText();
  }
  bool operator!=(const QORPLMID& o) const { return !(*this == o); }  ///< Not equal.
  /// Orders by physical id (the null identifier first), then element count
  /// and saved state.
  bool operator<(const QORPLMID& o) const {
    if (!_data || !o._data) return !_data && o._data;
    // The first eight bytes, big-endian, order like the texts they begin.
    if (_data->prefix != o._data->prefix) return _data->prefix < o._data->prefix;
    const int c = PhysicalIdText().compare(o.PhysicalIdText());
    if (c != 0) return c < 0;
    if (_data->elements != o._data->elements) return _data->elements < o._data->elements;
    return _data->remote < o._data->remote;
  }

 private:
  /// Identifiers are immutable values: copies share one record, which holds
  /// its reference count and the physical id's bytes in the same allocation
  /// (the bytes follow the header, NUL-terminated).
  friend struct std::hash<QORPLMID>;
  friend struct std::hash<QORPLMID_Any>;
  friend struct QOROmxOrderKey<QORPLMID>;
  struct Data {
    std::atomic<uint32_t> refs;
    int32_t elements;
    uint64_t prefix;
    size_t hash;
    uint32_t size;
    bool remote;
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
  };
  void Release() noexcept {
    if (_data && _data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(_data);
    _data = nullptr;
  }
  static void Destroy(Data* data) noexcept;
  /// What a simple, saved record adds to its text's hash.
  static constexpr size_t kSimpleSavedSalt = 0x9E3779B97F4A7C15ull ^ 0x5bd1e995u;
  Data* _data = nullptr;
};

namespace std {
/// The hash of an identifier, kept in its record.
template <>
struct hash<QORPLMID> {
  size_t operator()(const QORPLMID& id) const noexcept { return id._data ? id._data->hash : 0; }  ///< \a id's hash.
};
}  // namespace std

/// The first eight bytes of the physical id, big-endian, which operator<
/// compares first; 0 for the null identifier, which comes first.
template <>
struct QOROmxOrderKey<QORPLMID> {
  static uint64_t Of(const QORPLMID& id) { return id._data ? id._data->prefix : 0; }  ///< \a id's order key.
};

/// A physical id: the server's text identifier of an object. It holds its
/// text in the record of the simple, saved identifier of that physical id
/// (the null identifier for the empty text), so the default resolution of a
/// map key shares the key's record instead of making one.
class QOR_PLATFORM_API QORPLMID_Any {
 public:
  QORPLMID_Any() = default;
  explicit QORPLMID_Any(const QORUnicodeString& text) { FromString(text); }  ///< The physical id \a text.
  /// Sets the physical id from its text; S_FALSE for the empty text.
  HRESULT FromString(const QORUnicodeString& text);
  QORUnicodeString ToString() const { return QORUnicodeString(Text()); }  ///< A copy of the text.
  /// The text, valid as long as a copy of this physical id lives.
  std::string_view Text() const { return _id.PhysicalIdText(); }
  /// The identifier the default resolution gives for this physical id.
  const QORPLMID& DefaultId() const { return _id; }
  bool operator==(const QORPLMID_Any& o) const { return _id == o._id; }      ///< The same text.
  bool operator<(const QORPLMID_Any& o) const { return Text() < o.Text(); }  ///< Orders by text.

 private:
  QORPLMID _id;
};

namespace std {
/// The hash of a physical id.
template <>
struct hash<QORPLMID_Any> {
  /// The hash of the text, as std::hash<QORUnicodeString> gives it: taken
  /// from the record, where the text's hash is kept.
  size_t operator()(const QORPLMID_Any& a) const noexcept {
    const QORPLMID& id = a.DefaultId();
    return id._data ? id._data->hash ^ QORPLMID::kSimpleSavedSalt : std::hash<std::string_view>()(std::string_view());
  }
};
}  // namespace std

/// A physical id's text hashes as the physical id does, so that the text
/// names its key to a map's Prefetch without a key being made.
template <>
struct QOROmxKeyHash<QORPLMID_Any> {
  /// The hash of a physical id, or of its text.
  ///@{
  size_t operator()(const QORPLMID_Any& key) const noexcept { return std::hash<QORPLMID_Any>()(key); }
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  size_t operator()(const QORUnicodeString& text) const noexcept { return (*this)(text.View()); }
  ///@}
};

/// A simple identifier (one element), as QORPLMID::IsSimple gives it.
class QOR_PLATFORM_API QORPLMID_Simple {
 public:
  QORPLMID_Simple() = default;
  explicit QORPLMID_Simple(const QORPLMID& id) : _id(id) {}  ///< The simple identifier \a id.
  const QORPLMID& Id() const { return _id; }                 ///< The identifier.

 private:
  QORPLMID _id;
};

/// The null identifier.
QOR_PLATFORM_API extern const QORPLMID QORPLMID_Null;

typedef QORListVal<QORPLMID> QORListValQORPLMID;  ///< A list of identifiers.

/// The map that the platform's look-ups fill: physical id to identifier.
typedef QOROmxOHMap<QORPLMID_Any, QORPLMID> QORPLMIDMap;

/// Fills the identifier of every entry of `map` from its physical id. Returns 0
/// on success. Mode 3 is the only mode the stand-in offers (any other gives
/// E_INVALIDARG). A physical id that cannot be resolved is left with the null
/// identifier.
QOR_PLATFORM_API int QORAdpQueryPLMIDByPhysicalId(int mode, QORPLMIDMap& map);

/// A client object of the stand-in: it carries its identifier.
class QOR_PLATFORM_API QORStandInObject : public QORBaseUnknown {
 public:
  explicit QORStandInObject(const QORPLMID& id) : _id(id) {}  ///< The object of identifier \a id.
  const QORPLMID& Id() const { return _id; }                  ///< Its identifier.

 private:
  QORPLMID _id;
};

/// How the stand-in resolves a physical id to an identifier: by default every
/// non-empty physical id names a saved, simple object and the empty text
/// resolves to nothing (the null identifier). A host or a test may install
/// its own resolver; an empty function restores the default.
namespace QORPlatformIdentifiers {
typedef std::function<QORPLMID(const QORUnicodeString& pid)> Resolver;  ///< The identifier of a physical id.
QOR_PLATFORM_API void SetResolver(Resolver resolver);                   ///< Installs \a resolver; empty: the default.
/// The identifier of \a pid, from the resolver installed or the default.
QOR_PLATFORM_API QORPLMID Resolve(const QORUnicodeString& pid);
/// The identifier of a map key: the key's own record with the default
/// resolution, the resolver's answer otherwise.
QOR_PLATFORM_API QORPLMID Resolve(const QORPLMID_Any& pid);
}  // namespace QORPlatformIdentifiers
