// Configured-entity operations under arbitrary answers.
#include "QORCfgConfiguredEntityWebServices.h"
#include "fuzz_ops.h"

void FuzzConfiguredEntity(QORScriptedTransport& transport, unsigned selector, const std::string& answer) {
  transport.SetDefault(answer);
  QORStandInObject object(QORPLMID::FromPhysicalId("PID0001"));
  unsigned char flag = 0;
  switch (selector % 3) {
    case 0:
      QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
      break;
    case 1:
      QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
      break;
    default: {
      QORListValQORPLMID dictionaries;
      QORCfgConfiguredEntityWebServices::GetDictionaries(object.Id(), dictionaries);
      break;
    }
  }
}
