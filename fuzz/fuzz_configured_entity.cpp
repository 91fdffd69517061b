// Configured-entity operations under arbitrary answers.
#include <cstdlib>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgConfiguredEntityWebServices.h"
#include "fuzz_ops.h"

namespace {
// Three entities, one of them twice.
QORListValQORPLMID Entities() {
  QORListValQORPLMID entities;
  for (const char* pid : {"PID0001", "PID0002", "PID0001"}) entities.Append(QORPLMID::FromPhysicalId(pid));
  return entities;
}

// What holds for the records of any answer: one per entity or none, each
// dictionary counted at most once per context, only known criterion codes,
// and records with the same physical id alike.
template <class Entities, class Dictionaries>
void CheckInfo(HRESULT rc, const Entities& entities, const Dictionaries& dictionaries, bool vectorForm) {
  const size_t n = static_cast<size_t>(entities.end() - entities.begin());
  const size_t nbCtxt = static_cast<size_t>(dictionaries.end() - dictionaries.begin());
  if (n > 3 || (rc >= 0 && n != 0 && n != 3)) std::abort();
  for (const QORCfgConfiguredEntityInfo& e : entities) {
    if (static_cast<size_t>(e.dictionaries.Size()) > nbCtxt) std::abort();
    for (int32_t code : e.criteria)
      if (code < QORCfgCriterion_ProductState || (code > QORCfgCriterion_Milestone && code != QORCfgCriterion_Feature))
        std::abort();
    if (!vectorForm && (e.hasXRevisionGraph || !e.xRevisionGraphName.IsEmpty() || e.xRevisionGraphId.Size() != 0))
      std::abort();
  }
  if (rc < 0) return;
  for (const QORCfgConfiguredEntityInfo& a : entities)
    for (const QORCfgConfiguredEntityInfo& b : entities)
      if (a.pid == b.pid && !a.pid.IsEmpty() && (a.dictionaries != b.dictionaries || a.criteria != b.criteria))
        std::abort();
}
}  // namespace

// Selector modulo 5 picks the operation; for GetInfo, the next bit turns
// tracing on (so the value and record lines are built from the answer too).
void FuzzConfiguredEntity(QORScriptedTransport& transport, unsigned selector, const std::string& answer) {
  transport.SetDefault(answer);
  QORStandInObject object(QORPLMID::FromPhysicalId("PID0001"));
  unsigned char flag = 0;
  switch (selector % 5) {
    case 0:
      QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
      break;
    case 1:
      QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
      break;
    case 2: {
      QORListValQORPLMID dictionaries;
      QORCfgConfiguredEntityWebServices::GetDictionaries(object.Id(), dictionaries);
      break;
    }
    case 3: {
      FuzzTracing((selector / 5) % 2 != 0);
      std::vector<QORCfgConfiguredEntityInfo> entities;
      std::vector<QORCfgDictionaryInfo> dictionaries;
      const HRESULT rc = QORCfgConfiguredEntityWebServices::GetInfo(Entities(), entities, dictionaries);
      FuzzTracing(false);
      CheckInfo(rc, entities, dictionaries, true);
      break;
    }
    default: {
      FuzzTracing((selector / 5) % 2 != 0);
      QORListValQORCfgConfiguredEntityInfo entities;
      QORListValQORCfgDictionaryInfo dictionaries;
      const HRESULT rc = QORCfgConfiguredEntityWebServices::GetInfo(Entities(), entities, dictionaries);
      FuzzTracing(false);
      CheckInfo(rc, entities, dictionaries, false);
      break;
    }
  }
}
