// Product-configuration service.
#include "QORCfgGetProductConfigurationWS.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavFrame.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QOROmxJson.h"

using QORCfgNav::Frame;

namespace {
PLMCfgInTraceClass g_traceObject("CfgMod", "");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);

constexpr const char* kGetProductConfigurationObjectInfo =
    "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/";

// Appends `text` to `path` as one path segment: the unreserved bytes
// A-Z a-z 0-9 '-' '.' '_' '~' go as they are, every other byte as %XX, so the
// text can start no query or fragment and add no segment. A text that is
// exactly "." or ".." has its dots encoded, so no dot segment reaches the
// server.
void AppendSegment(QORUnicodeString& path, const QORUnicodeString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string& out = path.Std();
  const std::string_view in = text.View();
  out.reserve(out.size() + in.size() * 3);
  if (in == "." || in == "..") {
    for (size_t i = 0; i < in.size(); ++i) out += "%2E";
    return;
  }
  for (unsigned char c : in) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Per member, in turn: its "id" text, the physical id made from it, and
// that physical id as a key of the map. Each text is read and hashed
// kQOROmxLookAhead members ahead of its turn (reading changes nothing), so
// that the map's cell for it is on its way when its key goes in; its value
// line is written, and its physical id made with that hash, at its turn.
void KeyMembers(const Frame& frame, const JSON::JIStreams& jsonObjects, QORPLMIDMap& idMap) {
  idMap.Reserve(static_cast<int>(jsonObjects.size()));
  // The texts read ahead and not yet keyed.
  QOROmxLookAheadWalk(
      jsonObjects.size(), QOROmxLookAheadRing<QORPidText>(),
      [&](size_t i, QORPidText& id) {
        id.Assign(jsonObjects[i].ReadString("id"));
        idMap.Prefetch(id);
      },
      [&](size_t, const QORPidText& id) {
        QOR_VALUE("id", id.Text());
        QORPLMID_Any physicalId;
        physicalId.FromString(id);
        idMap.FindOrInsert(std::move(physicalId), [] { return QORPLMID(); });
      });
}

// The identifiers of the map's entries, each moved out as it is read.
class MovedIds {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = QORPLMID;
  using difference_type = std::ptrdiff_t;
  using pointer = QORPLMID*;
  using reference = QORPLMID&&;

  explicit MovedIds(std::vector<QORPLMIDMap::Entry>::iterator at) : _at(at) {}
  QORPLMID&& operator*() const { return std::move(_at->second); }
  MovedIds& operator++() {
    ++_at;
    return *this;
  }
  MovedIds operator++(int) {
    MovedIds before = *this;
    ++_at;
    return before;
  }
  bool operator==(const MovedIds& o) const { return _at == o._at; }
  bool operator!=(const MovedIds& o) const { return _at != o._at; }

 private:
  std::vector<QORPLMIDMap::Entry>::iterator _at;
};

// The resolved identifiers into the set, in one call that sorts them once.
// They are moved from the map into the set: the map is not read again.
void MoveMembers(const Frame& frame, QORPLMIDMap& idMap, QOROmxOSet<QORPLMID>& out) {
  if (frame.On()) {
    for (const QORPLMIDMap::Entry& entry : idMap) {
      frame.Begin() << "plmId.ToString()"
                    << " = " << entry.second.ToString(0);
      frame.End(__LINE__);
    }
  }
  out.Insert(MovedIds(idMap.begin()), MovedIds(idMap.end()));
}
}  // namespace

HRESULT QORCfgGetProductConfigurationWS::GetProdConfInfo(const QORUnicodeString& in_ProdConfId,
                                                         QOROmxOSet<QORPLMID>& out_Members) {
  // Destruction runs in reverse: the lambda's readers go before the result
  // line, then the map, then the performance scope, and the frame's exit
  // line comes last.
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgGetProductConfigurationWS::GetProdConfInfo(const QORUnicodeString&, "
              "QOROmxOSet<QORPLMID>&)",
              __LINE__);
  QORCfgTracePerfo perfo("GetProdConfInfo");
  // Like every line but the error lines, it needs tracing on as well.
  if (frame.On() && g_trace->IsPerfoActivated()) frame.Text(__LINE__, perfo.beginPerfo());

  const QORUnicodeString method("GET");
  QORUnicodeString path;
  const QORUnicodeString body;
  QORUnicodeString answer;
  QORPLMIDMap idMap;

  return frame.Result(__LINE__, [&]() -> HRESULT {
    QOR_STEP("Set the WebService path");
    path = kGetProductConfigurationObjectInfo;
    AppendSegment(path, in_ProdConfId);

    HRESULT rc = QORCfgWebServices::CallWebService(method, path, body, answer);
    if (rc < 0) {
      QOR_ERROR("ERROR: CallWebService failed");
      return rc;
    }

    QOR_STEP("Read the Json and assert it's valid");
    JSON::JIStream reader;
    if (!reader.Parse(answer, true)) {
      QOR_ERROR("ERROR: Parse failed");
      return E_FAIL;
    }
    QOR_VALUE("outputJson", answer);
    // The reader holds its own copy of every string: the answer's memory goes
    // back to the thread for its next call.
    QORCfgWebServices::ReleaseAnswer(answer);

    QOR_STEP("Retrieve the values");
    const JSON::JIStreams jsonObjects = reader.ReadObjects("member");
    if (frame.On()) {
      const int written = std::printf("%d", static_cast<int>(jsonObjects.size()));
      QOR_COUNT("printf(\"%d\", jsonObjects.size())", written);
    }

    KeyMembers(frame, jsonObjects, idMap);

    if (QORAdpQueryPLMIDByPhysicalId(3, idMap) != 0) {
      QOR_TEXT("ERROR: QORAdpQueryPLMIDByPhysicalId failed");
      return S_FALSE;
    }
    MoveMembers(frame, idMap, out_Members);
    return S_OK;
  }());
}
