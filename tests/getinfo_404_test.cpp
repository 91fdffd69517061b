// The 404 test switch of the two GetInfo forms: each form reads it once, at
// its own first call in the process.
#include <cstdlib>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"

namespace {
const bool kSwitchSet = setenv("ODT_404_ERROR", "1", 1) == 0;

class GetInfo404Test : public QORPlatformTest {};

TEST_F(GetInfo404Test, EachFormReadsTheSwitchAtItsFirstCall) {
  ASSERT_TRUE(kSwitchSet);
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
}  // namespace
