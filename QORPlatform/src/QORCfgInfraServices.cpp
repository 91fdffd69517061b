#include "QORCfgInfraServices.h"

#include <atomic>
#include <cstdio>

#include "PLMCfgInTraceClass.h"
#include "QORFaultPoint.h"

const char* const A_name = "name";
const char* const A_MarketingName = "marketingName";

namespace {
// -1: not decided yet (read QOR_TST_PROVIDER on first use), 0 off, 1 on.
std::atomic<int> g_tstProvider{-1};

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the padded base64 form of `n` bytes at `p`: (n + 2) / 3 * 4 bytes.
void Base64(const unsigned char* p, size_t n, char* out) {
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *out++ = kBase64[(v >> 18) & 63];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = kBase64[(v >> 6) & 63];
    *out++ = kBase64[v & 63];
  }
  // One or two bytes are left over. With 16 bytes, five full groups give 20 characters and the
  // last byte gives two more plus "==", 24 in all; no NUL is written.
  if (i < n) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    *out++ = kBase64[(v >> 18) & 63];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}
}  // namespace

bool QORCfgInfraServices::IsATSTProvider() {
  int v = g_tstProvider.load();
  if (v < 0) {
    int fromEnv = QORGetEnv("QOR_TST_PROVIDER") ? 1 : 0;
    // Stores only if the value is still undecided, so a SetTSTProvider call made meanwhile wins;
    // the reload then picks up whichever value stands.
    g_tstProvider.compare_exchange_strong(v, fromEnv);
    v = g_tstProvider.load();
  }
  return v == 1;
}

void QORCfgInfraServices::SetTSTProvider(bool on) { g_tstProvider.store(on ? 1 : 0); }

HRESULT QORCfgInfraServices::GetPLMID(QORBaseUnknown* object, QORPLMID& out_id) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::GetPLMID, hr)) return hr;
  auto* standIn = dynamic_cast<QORStandInObject*>(object);
  if (!standIn) return E_INVALIDARG;
  out_id = standIn->Id();
  return S_OK;
}

HRESULT QORCfgBasicInfraServices::GetPhysicalID(const QORPLMID& id, QORUnicodeString& out_pid) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::GetPhysicalID, hr)) return hr;
  if (id == QORPLMID_Null) return E_INVALIDARG;
  out_pid.Assign(id.PhysicalIdText());
  return S_OK;
}

HRESULT QORCfgTypesConversionServices::ConvertBinaryToString(const QORBinary& value, QORUnicodeString& out_text) {
  HRESULT hr;
  if (qorfault::Hit(QORPlatformOp::ConvertBinaryToString, hr)) return hr;
  // Written in place: a short text stays inline, a longer one reuses the
  // text's room, so neither takes an allocation once the room is there.
  const size_t length = (value.Size() + 2) / 3 * 4;
  if (length <= QORUnicodeString::kInline) {
    char buf[QORUnicodeString::kInline];
    Base64(value.Data(), value.Size(), buf);
    out_text.Assign(std::string_view(buf, length));
  } else {
    std::string& out = out_text.Std();
    out.resize(length);
    Base64(value.Data(), value.Size(), &out[0]);
  }
  return S_OK;
}

namespace {
PLMCfgInTraceClass& PerfoTrace() {
  static PLMCfgInTraceClass trace("QORCfgTracePerfo", "Perfo");
  return trace;
}
}  // namespace

QORCfgTracePerfo::QORCfgTracePerfo(const char* name)
    : _name(name ? name : ""), _start(std::chrono::steady_clock::now()) {}

// The time runs from construction, not from beginPerfo, and the switch is read only here, at the
// end of the scope.
QORCfgTracePerfo::~QORCfgTracePerfo() {
  PLMCfgInTraceClass& trace = PerfoTrace();
  if (!trace.IsPerfoActivated()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - _start).count();
  std::string text = "PERFO end " + _name + " " + std::to_string(us) + " us";
  trace.beginTrace(0) << text.c_str();
  trace.endTraceWithLineNumber(0, __LINE__, __FILE__);
}

const char* QORCfgTracePerfo::beginPerfo() {
  // Held in a member so that the returned pointer outlives the call; the next beginPerfo replaces
  // the text.
  _begin = "PERFO begin " + _name;
  return _begin.c_str();
}
