// The 404 test switch of each operation that has one, and its absence from
// the two that have none. Each operation reads "ODT_404_ERROR" once, at its
// own first call in the process, so each test sets the variable itself and
// makes the first calls of its own operations only: the tests hold in one
// process and in any order. GetAvailableDomains' switches are tested apart
// (domains_switches_test): its first call there sees them set, while the
// frozen-evolution test here needs its first call to see the switch unset.
#include <cstdlib>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "QORTestSupport.h"

namespace {

class Switch404Test : public QORPlatformTest {};

// GetDictionaries: the 404 text begins its path, read once; the single-entity
// call has no switch.
TEST_F(Switch404Test, DictionariesPathStartsWithThe404TextAndIsReadOnce) {
  setenv("ODT_404_ERROR", "1", 1);
  QORListValQORPLMID list;
  QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("ENT1"), list);
  unsetenv("ODT_404_ERROR");
  QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("ENT2"), list);
  std::vector<QORWebRequest> requests = transport->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/url/pipo/pour/404ENT1?configurations=1&cfgCtxt=1");
  EXPECT_EQ(requests[1].path, "/url/pipo/pour/404ENT2?configurations=1&cfgCtxt=1");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(Switch404Test, SingleEntityCallHasNoSwitch) {
  setenv("ODT_404_ERROR", "1", 1);
  QORStandInObject object(Pid("P1"));
  unsigned char flag = 0;
  QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
  EXPECT_EQ(OnlyRequest().path,
            "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:P1?isUniqueInDB=1");
}

// The two GetInfo forms: each reads the switch at its own first call.
TEST_F(Switch404Test, EachGetInfoFormReadsTheSwitchAtItsFirstCall) {
  setenv("ODT_404_ERROR", "1", 1);
  QORListValQORPLMID in;
  in.Append(Pid("E1"));
  std::vector<QORCfgConfiguredEntityInfo> entities;
  std::vector<QORCfgDictionaryInfo> dictionaries;
  QORListValQORCfgConfiguredEntityInfo entityList;
  QORListValQORCfgDictionaryInfo dictionaryList;

  QORCfgConfiguredEntityWebServices::GetInfo(in, entities, dictionaries);
  unsetenv("ODT_404_ERROR");
  QORCfgConfiguredEntityWebServices::GetInfo(in, entities, dictionaries);
  // The list form is called first now, with the variable unset.
  QORCfgConfiguredEntityWebServices::GetInfo(in, entityList, dictionaryList);
  setenv("ODT_404_ERROR", "1", 1);
  QORCfgConfiguredEntityWebServices::GetInfo(in, entityList, dictionaryList);

  const std::vector<QORWebRequest> requests = transport->Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string path = "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";
  EXPECT_EQ(requests[0].path, "/url/pipo/pour/404");
  EXPECT_EQ(requests[1].path, "/url/pipo/pour/404");
  EXPECT_EQ(requests[2].path, path);
  EXPECT_EQ(requests[3].path, path);
  for (const QORWebRequest& r : requests) EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(requests[0].body.rfind("{\"version\":\"1.2\",\"pidList\":[\"E1\"]", 0), 0u);
}

// InstancesBelongToFrozenEvolution: read once, and only for itself.
TEST_F(Switch404Test, FrozenSwitchIsReadOnceAndOnlyForThisOperation) {
  setenv("ODT_404_ERROR", "1", 1);
  QORListValQORPLMID instances;
  instances.Append(Pid("P1"));
  QORListValQORBoolean out;
  QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, out);
  unsetenv("ODT_404_ERROR");
  QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, out);
  // The other operation sets its own switch at its own first call.
  std::vector<QORCfgFilterableInfo> records(1);
  records[0].plmid = Pid("P1");
  QORCfgFilterableWebServices::GetAvailableDomains(records);

  std::vector<QORWebRequest> requests = transport->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/url/pipo/pour/404");
  EXPECT_EQ(requests[1].path, "/url/pipo/pour/404");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"version\":\"1.0\",\"resources\":[\"P1\"]}");
  EXPECT_EQ(requests[2].path, "/resources/modeler/configuration/expressionServices/getAvailableDomains");
}

// GetProdConfInfo has no 404 test switch: its path is the base text and the
// id.
TEST_F(Switch404Test, ProdConfPathIsTheBaseTextAndTheId) {
  setenv("ODT_404_ERROR", "1", 1);
  transport->SetDefault("{\"member\":[{\"id\":\"P1\"}]}");
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", set), S_OK);
  EXPECT_EQ(OnlyRequest().path,
            "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/PC1");
  EXPECT_EQ(set.Size(), 1);
}

}  // namespace
