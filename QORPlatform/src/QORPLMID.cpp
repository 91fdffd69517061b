/*
 * Builds identifiers from physical id text and maps such text to identifiers through a replaceable
 * resolver. Non-empty text ends up in the inline Make, which puts a counted record and its text
 * into one heap block that Destroy frees as a whole. Resolve calls the installed resolver, or
 * falls back to FromPhysicalId, which makes a one-element remote record. The resolver is
 * process-wide state under a mutex, with an atomic flag that spares callers the lock while none is
 * installed.
 */
#include "QORPLMID.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "QORFaultPoint.h"

const QORPLMID QORPLMID_Null;

namespace {
// Where the platform is loaded and when: different for every process.
uint64_t DrawSeed() {
  // The shift folds the product's high bits into its low ones, so both halves of the seed depend
  // on the inputs.
  auto mix = [](uint64_t x) {
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 31);
  };
  static const char here = 0;
  return mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&here)) ^
             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}
}  // namespace

// Drawn before anything of the platform hashes a physical id: no identifier
// is made while the platform's statics are initialised.
const uint64_t QORPidHashSeed = DrawSeed();

// Inline, used in this file only: the exported makers build their record
// here without a call through the library's symbol table.
inline QORPLMID QORPLMID::Make(std::string_view text, uint64_t textHash, int elements, bool remote) {
  QORPLMID id;
  // With no elements the result stays without a record, and nothing is allocated.
  if (elements > 0) {
    // The record keeps the length in 32 bits; a longer text would be cut short there.
    if (text.size() > UINT32_MAX) throw std::length_error("QORPLMID: physical id too long");
    uint64_t prefix = 0;
    // The first byte lands in the highest position and short texts are padded with zeros, so
    // comparing prefixes as integers follows byte order: "AB" gives 0x4142000000000000.
    for (size_t i = 0; i < 8; ++i)
      prefix = (prefix << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    // For a simple, saved record this adds kSimpleSavedSalt to the text's hash.
    const size_t hash =
        textHash ^ (static_cast<size_t>(elements) * 0x9E3779B97F4A7C15ull) ^ (remote ? 0x5bd1e995u : 0u);
    // One block: the record, then the text and its terminating NUL.
    void* block = ::operator new(sizeof(Data) + text.size() + 1);
    Data* data = new (block) Data;
    data->refs.store(1, std::memory_order_relaxed);
    data->elements = elements;
    data->prefix = prefix;
    data->hash = hash;
    data->size = static_cast<uint32_t>(text.size());
    data->remote = remote;
    char* bytes = reinterpret_cast<char*>(data + 1);
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    id._data = data;
  }
  return id;
}

HRESULT QORPLMID_Any::FromString(const QORUnicodeString& text) {
  _id = QORPLMID::FromPhysicalId(text);
  return text.IsEmpty() ? S_FALSE : S_OK;
}

HRESULT QORPLMID_Any::FromString(const QORPidText& text) {
  const std::string_view view = text.Text().View();
  // Passes on the hash the text object supplies instead of computing it here; it has to agree with
  // QORPidHash, or equal ids would hash differently.
  _id = view.empty() ? QORPLMID() : QORPLMID::Make(view, text.Hash(), 1, true);
  return view.empty() ? S_FALSE : S_OK;
}

QORPLMID_Any QORPLMID::GetPhysicalId() const {
  QORPLMID_Any pid;
  pid.FromString(QORUnicodeString(PhysicalIdText()));
  return pid;
}

QORPLMID QORPLMID::FromPhysicalId(const QORUnicodeString& pid) {
  if (pid.IsEmpty()) return QORPLMID();
  return Make(pid, 1, true);
}

QORPLMID QORPLMID::Make(const QORUnicodeString& pid, int elements, bool remote) {
  return elements > 0 ? Make(pid.View(), QORPidHash(pid.View()), elements, remote) : QORPLMID();
}

void QORPLMID::Destroy(Data* data) noexcept {
  // The block came from a raw operator new with the text behind the record, so it is destroyed and
  // freed in two steps; a plain delete would not match.
  data->~Data();
  ::operator delete(static_cast<void*>(data));
}

QORUnicodeString QORPLMID::ToString(int /*mode*/) const { return QORUnicodeString(PhysicalIdText()); }

HRESULT QORPLMID::IsSimple(QORBoolean& flag, QORPLMID_Simple& simple) const {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::IsSimple, hr)) return hr;
  flag = Size() == 1 ? 1 : 0;
  simple = flag ? QORPLMID_Simple(*this) : QORPLMID_Simple();
  return S_OK;
}

HRESULT QORPLMID::IsValidForRemoteUsage(QORBoolean& flag) const {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::IsValidForRemoteUsage, hr)) return hr;
  flag = (_data && _data->remote) ? 1 : 0;
  return S_OK;
}

namespace {
std::mutex g_resolverMutex;
QORPlatformIdentifiers::Resolver g_resolver;
std::atomic<bool> g_hasResolver{false};
}  // namespace

namespace QORPlatformIdentifiers {
void SetResolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolverMutex);
  g_hasResolver.store(static_cast<bool>(resolver));
  g_resolver = std::move(resolver);
}

QORPLMID Resolve(const QORUnicodeString& pid) {
  if (!g_hasResolver.load(std::memory_order_acquire)) return QORPLMID::FromPhysicalId(pid);
  // The resolver is copied under the lock and called outside it, so it may itself call Resolve or
  // SetResolver without deadlock. The copy is tested again because the resolver may have been
  // cleared since the flag was read.
  Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver = g_resolver;
  }
  return resolver ? resolver(pid) : QORPLMID::FromPhysicalId(pid);
}

QORPLMID Resolve(const QORPLMID_Any& pid) {
  if (!g_hasResolver.load(std::memory_order_acquire)) return pid.DefaultId();
  return Resolve(pid.ToString());
}
}  // namespace QORPlatformIdentifiers

int QORAdpQueryPLMIDByPhysicalId(int mode, QORPLMIDMap& map) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::QueryPLMIDByPhysicalId, hr)) return hr;
  if (mode != 3) return E_INVALIDARG;
  // Only the mapped values are overwritten; a rejected mode or an injected fault returns before
  // any entry changes.
  for (auto& entry : map) entry.second = QORPlatformIdentifiers::Resolve(entry.first);
  return 0;
}
