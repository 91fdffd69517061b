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
#include <cstring>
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
class QORPidText;

/// The seed of QORPidHash, drawn once per process when the platform loads.
QOR_PLATFORM_API extern const uint64_t QORPidHashSeed;

/// The hash of a physical id's text, for every table keyed by physical id
/// (a map's keys, identifiers, the operations' answer indexes), seeded once
/// per process so that no answer can be made to collide on purpose. The
/// seed is the platform's, so every library hashes a text alike.
/// \param text the physical id's bytes; the empty text hashes too.
/// \return the hash, the same for the same bytes within one process.
inline uint64_t QORPidHash(std::string_view text) noexcept {
  auto mix = [](uint64_t x) {
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 31);
  };
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t h = QORPidHashSeed ^ (n * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix(h ^ w);
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = mix(h ^ w);
  }
  return mix(h);
}

/// An identifier of an object: a reference-counted record that carries the
/// physical id, the element count and whether the object is saved on the
/// server. Copies share the record.
class QOR_PLATFORM_API QORPLMID {
 public:
  /// The null identifier.
  QORPLMID() = default;
  /// Shares the record of \a o.
  /// \param o the identifier to copy.
  QORPLMID(const QORPLMID& o) noexcept : _data(o._data) {
    if (_data) _data->refs.fetch_add(1, std::memory_order_relaxed);
  }
  /// Takes the record of \a o.
  /// \param o the identifier to move from; left the null identifier.
  QORPLMID(QORPLMID&& o) noexcept : _data(o._data) { o._data = nullptr; }
  /// Takes the new reference before it drops the old one, so that assigning
  /// an identifier to itself keeps its record.
  /// \param o the identifier to copy.
  /// \return this identifier.
  QORPLMID& operator=(const QORPLMID& o) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    Data* const data = o._data;
    if (data) data->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    _data = data;
    return *this;
  }
  /// Takes the record of \a o, dropping its own.
  /// \param o the identifier to move from; left the null identifier (unless
  ///        it is this one, which is left as it is).
  /// \return this identifier.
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
  /// \param pid the physical id's text, copied into the record.
  /// \return the new identifier, or the null identifier for the empty text.
  static QORPLMID FromPhysicalId(const QORUnicodeString& pid);
  /// A stand-in identifier with every property chosen: `elements` > 1 makes it
  /// composite (not simple), `remote` false marks an object not yet saved;
  /// `elements` 0 gives the null identifier.
  /// \param pid the physical id's text, copied into the record.
  /// \param elements the element count; 0 or less gives the null identifier.
  /// \param remote whether the object is saved on the server.
  /// \return the new identifier.
  static QORPLMID Make(const QORUnicodeString& pid, int elements, bool remote);

  /// Element count: 0 for the null identifier.
  /// \return 0 for the null identifier, 1 for a simple one, more for a
  ///         composite one.
  int Size() const { return _data ? _data->elements : 0; }
  /// Text form for traces: the physical id; "" for the null identifier.
  /// \param mode the trace format; the stand-in has one form and ignores it.
  /// \return a copy of the physical id's text.
  QORUnicodeString ToString(int mode = 0) const;
  /// Whether the identifier is simple, and that simple identifier.
  /// \param flag set to 1 when the identifier has one element, else 0.
  /// \param simple set to the simple identifier when \a flag is 1, else to
  ///        the empty one.
  /// \return S_OK; a failure code only when the call is made to fail (fault
  ///         injection in tests), the outputs then unchanged.
  HRESULT IsSimple(QORBoolean& flag, QORPLMID_Simple& simple) const;
  /// Whether the object can be used on the server.
  /// \param flag set to 1 when the object is saved on the server, else 0 (0
  ///        for the null identifier).
  /// \return S_OK; a failure code only when the call is made to fail (fault
  ///         injection in tests), \a flag then unchanged.
  HRESULT IsValidForRemoteUsage(QORBoolean& flag) const;
  /// The physical id, as a map key.
  /// \return a physical id with this identifier's text; the empty one for the
  ///         null identifier.
  QORPLMID_Any GetPhysicalId() const;
  /// The physical id's bytes, valid as long as a copy of this identifier
  /// lives; empty for the null identifier.
  /// \return the bytes, without their terminating NUL.
  std::string_view PhysicalIdText() const {
    return _data ? std::string_view(_data->Text(), _data->size) : std::string_view();
  }

  /// Equal: the same physical id, element count and saved state.
  /// \param o the identifier to compare with.
  /// \return true when both are null or all three are the same.
  bool operator==(const QORPLMID& o) const {
    if (_data == o._data) return true;
    if (!_data || !o._data) return false;
    return _data->hash == o._data->hash && _data->elements == o._data->elements && _data->remote == o._data->remote &&
           PhysicalIdText() == o.PhysicalIdText();
  }
  /// Not equal.
  /// \param o the identifier to compare with.
  /// \return the negation of operator==.
  bool operator!=(const QORPLMID& o) const { return !(*this == o); }
  /// Orders by physical id (the null identifier first), then element count
  /// and saved state.
  /// \param o the identifier to compare with.
  /// \return true when this identifier comes before \a o.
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
  friend class QORPLMID_Any;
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
  /// Make, given QORPidHash of the text.
  static QORPLMID Make(std::string_view text, uint64_t textHash, int elements, bool remote);
  /// What a simple, saved record adds to its text's hash.
  static constexpr size_t kSimpleSavedSalt = 0x9E3779B97F4A7C15ull ^ 0x5bd1e995u;
  Data* _data = nullptr;
};

namespace std {
/// The hash of an identifier, kept in its record.
template <>
struct hash<QORPLMID> {
  /// \a id's hash.
  /// \param id the identifier to hash.
  /// \return the hash kept in its record; 0 for the null identifier.
  size_t operator()(const QORPLMID& id) const noexcept { return id._data ? id._data->hash : 0; }
};
}  // namespace std

/// The first eight bytes of the physical id, big-endian, which operator<
/// compares first; 0 for the null identifier, which comes first.
template <>
struct QOROmxOrderKey<QORPLMID> {
  /// \a id's order key.
  /// \param id the identifier.
  /// \return its first eight bytes, big-endian; 0 for the null identifier.
  static uint64_t Of(const QORPLMID& id) { return id._data ? id._data->prefix : 0; }
};

/// A physical id's text with its hash (QORPidHash), hashed once: it names
/// its key to a map's Prefetch ahead of its turn, and then sets the key at
/// its turn, without the text being hashed again.
class QOR_PLATFORM_API QORPidText {
 public:
  /// The empty text.
  QORPidText() : _hash(QORPidHash(std::string_view())) {}
  /// Takes \a text and hashes it.
  /// \param text the physical id's text, moved in.
  void Assign(QORUnicodeString&& text) {
    _text = std::move(text);
    _hash = QORPidHash(_text.View());
  }
  /// The text.
  /// \return the text last assigned; the empty text at first.
  const QORUnicodeString& Text() const { return _text; }
  /// Its hash.
  /// \return QORPidHash of Text().
  uint64_t Hash() const { return _hash; }

 private:
  QORUnicodeString _text;
  uint64_t _hash;
};

/// A physical id: the server's text identifier of an object. It holds its
/// text in the record of the simple, saved identifier of that physical id
/// (the null identifier for the empty text), so the default resolution of a
/// map key shares the key's record instead of making one.
class QOR_PLATFORM_API QORPLMID_Any {
 public:
  QORPLMID_Any() = default;
  /// The physical id \a text.
  /// \param text the physical id's text, copied.
  explicit QORPLMID_Any(const QORUnicodeString& text) { FromString(text); }
  /// Sets the physical id from its text; S_FALSE for the empty text.
  /// \param text the physical id's text, copied; replaces the one held.
  /// \return S_OK, or S_FALSE for the empty text (the empty physical id).
  HRESULT FromString(const QORUnicodeString& text);
  /// Sets the physical id from its text, as FromString does, with the hash
  /// that \a text carries.
  /// \param text the physical id's text and its hash; the text is copied.
  /// \return S_OK, or S_FALSE for the empty text (the empty physical id).
  HRESULT FromString(const QORPidText& text);
  /// A copy of the text.
  /// \return the physical id's text; "" for the empty one.
  QORUnicodeString ToString() const { return QORUnicodeString(Text()); }
  /// The text, valid as long as a copy of this physical id lives.
  /// \return the text's bytes; empty for the empty physical id.
  std::string_view Text() const { return _id.PhysicalIdText(); }
  /// The identifier the default resolution gives for this physical id.
  /// \return the simple, saved identifier whose record holds the text; the
  ///         null identifier for the empty text.
  const QORPLMID& DefaultId() const { return _id; }
  /// The same text.
  /// \param o the physical id to compare with.
  /// \return true when both texts are equal.
  bool operator==(const QORPLMID_Any& o) const { return _id == o._id; }
  /// Orders by text.
  /// \param o the physical id to compare with.
  /// \return true when this text comes before that of \a o, byte by byte.
  bool operator<(const QORPLMID_Any& o) const { return Text() < o.Text(); }

 private:
  QORPLMID _id;
};

namespace std {
/// The hash of a physical id.
template <>
struct hash<QORPLMID_Any> {
  /// The hash of the text, as QORPidHash gives it: taken from the record,
  /// where the text's hash is kept.
  /// \param a the physical id to hash.
  /// \return QORPidHash of its text.
  size_t operator()(const QORPLMID_Any& a) const noexcept {
    const QORPLMID& id = a.DefaultId();
    return id._data ? id._data->hash ^ QORPLMID::kSimpleSavedSalt : QORPidHash(std::string_view());
  }
};
}  // namespace std

/// A physical id's text hashes as the physical id does, so that the text
/// names its key to a map's Prefetch without a key being made.
template <>
struct QOROmxKeyHash<QORPLMID_Any> {
  /// The hash of a physical id.
  /// \param key the physical id to hash.
  /// \return std::hash of \a key, which is QORPidHash of its text.
  size_t operator()(const QORPLMID_Any& key) const noexcept { return std::hash<QORPLMID_Any>()(key); }
  /// The hash of a physical id's text, as the physical id hashes.
  ///@{
  /// \param text the physical id's text.
  /// \return QORPidHash of \a text.
  size_t operator()(std::string_view text) const noexcept { return QORPidHash(text); }
  size_t operator()(const QORUnicodeString& text) const noexcept { return (*this)(text.View()); }
  ///@}
  /// The hash a physical id's text carries.
  /// \param text the text and its hash.
  /// \return QORPidHash of its text, as it was computed when it was assigned.
  size_t operator()(const QORPidText& text) const noexcept { return text.Hash(); }
};

/// A simple identifier (one element), as QORPLMID::IsSimple gives it.
class QOR_PLATFORM_API QORPLMID_Simple {
 public:
  QORPLMID_Simple() = default;
  /// The simple identifier \a id.
  /// \param id the identifier, shared; the caller knows it to be simple.
  explicit QORPLMID_Simple(const QORPLMID& id) : _id(id) {}
  /// The identifier.
  /// \return the identifier given; the null identifier for the empty one.
  const QORPLMID& Id() const { return _id; }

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
/// \param mode the look-up mode; only 3 is offered.
/// \param map the map to fill: every entry's value is replaced by the
///        identifier its key resolves to (QORPlatformIdentifiers::Resolve).
/// \return 0 on success; E_INVALIDARG for another mode, the map unchanged;
///         another failure code only when the call is made to fail (fault
///         injection in tests).
QOR_PLATFORM_API int QORAdpQueryPLMIDByPhysicalId(int mode, QORPLMIDMap& map);

/// A client object of the stand-in: it carries its identifier.
class QOR_PLATFORM_API QORStandInObject : public QORBaseUnknown {
 public:
  /// The object of identifier \a id.
  /// \param id the object's identifier, shared.
  explicit QORStandInObject(const QORPLMID& id) : _id(id) {}
  /// Its identifier.
  /// \return the identifier the object was made with.
  const QORPLMID& Id() const { return _id; }

 private:
  QORPLMID _id;
};

/// How the stand-in resolves a physical id to an identifier: by default every
/// non-empty physical id names a saved, simple object and the empty text
/// resolves to nothing (the null identifier). A host or a test may install
/// its own resolver; an empty function restores the default.
namespace QORPlatformIdentifiers {
typedef std::function<QORPLMID(const QORUnicodeString& pid)> Resolver;  ///< The identifier of a physical id.
/// Installs \a resolver; empty: the default. Safe to call from any thread.
/// \param resolver the function that resolves every later physical id; an
///        empty function restores the default resolution.
QOR_PLATFORM_API void SetResolver(Resolver resolver);
/// The identifier of \a pid, from the resolver installed or the default.
/// \param pid the physical id's text.
/// \return the resolver's answer; by default the simple, saved identifier of
///         \a pid, the null identifier for the empty text.
QOR_PLATFORM_API QORPLMID Resolve(const QORUnicodeString& pid);
/// The identifier of a map key: the key's own record with the default
/// resolution, the resolver's answer otherwise.
/// \param pid the map key.
/// \return the key's own identifier (QORPLMID_Any::DefaultId) when no
///         resolver is installed, else the resolver's answer for its text.
QOR_PLATFORM_API QORPLMID Resolve(const QORPLMID_Any& pid);
}  // namespace QORPlatformIdentifiers
