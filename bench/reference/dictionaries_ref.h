// GetDictionaries written directly: the path and body, the parse, the
// dictionaries' physical ids and their identifiers from one batch call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "ref_common.h"

// Run fills path, body and out for a later comparison with the operation. It has no error result,
// so a failed step aborts the program, and Reset has to come between runs because out is appended
// to.
class QORRefDictionaries {
 public:
  QORRefDictionaries(const std::string& answer, const QORPLMID& entity) : _answer(answer), _entity(entity) {}
  void Run() {
    QORUnicodeString pid;
    if (QORCfgBasicInfraServices::GetPhysicalID(_entity, pid) < 0) std::abort();
    path.assign("/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:");
    path.append(pid.View()).append("?configurations=1&cfgCtxt=1");
    _json.Start("1.3");
    body = _json.Finish();
    const simdjson::dom::element root = _json.Parse(_answer);
    // An answer that does not say "true" is a valid outcome with no dictionaries: out stays as it
    // was, though the request and the parse have been done.
    if (QORRefText(root, "isConfigured") != "true") return;
    simdjson::dom::array results;
    // simdjson carries an error from any step of the chain to the final get, so one test covers a
    // missing level as well as a wrong type.
    if (root["contexts"]["content"]["results"].get_array().get(results)) std::abort();
    std::vector<QORUnicodeString> pids;
    pids.reserve(results.size());
    for (simdjson::dom::element e : results) pids.emplace_back(QORRefText(e, "physicalID"));
    QORPLMIDMap map(static_cast<int>(pids.size()));
    if (QORCfgFilteringNavServices::GetSingleton()->GetPLMIDFromUUID(pids, map) < 0) std::abort();
    out.Reserve(out.Size() + map.Size());
    // Identifiers come out in the map's order, not the answer's, and are moved because the map is
    // discarded right after.
    for (auto& entry : map) out.Append(std::move(entry.second));
  }
  void Reset() { out.RemoveAll(); }

  std::string path;
  std::string_view body;
  QORListValQORPLMID out;

 private:
  simdjson::padded_string _answer;
  QORPLMID _entity;
  QORRefJson _json;
};
