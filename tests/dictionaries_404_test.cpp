// The 404 test switch, set before the first call of the process.
#include <cstdlib>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"

namespace {
// Set during static initialisation, ahead of the test bodies and so of the first call that reads
// it; the setenv result is kept for the test to assert.
const bool kSwitchSet = setenv("ODT_404_ERROR", "1", 1) == 0;

class Dictionaries404Test : public QORPlatformTest {};

TEST_F(Dictionaries404Test, PathStartsWithThe404TextAndIsReadOnce) {
  ASSERT_TRUE(kSwitchSet);
  QORListValQORPLMID list;
  QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("ENT1"), list);
  // Removed between the two calls: the second path must still start with the 404 text, so the
  // value comes from the first call.
  unsetenv("ODT_404_ERROR");
  QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("ENT2"), list);
  std::vector<QORWebRequest> requests = transport->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/url/pipo/pour/404ENT1?configurations=1&cfgCtxt=1");
  EXPECT_EQ(requests[1].path, "/url/pipo/pour/404ENT2?configurations=1&cfgCtxt=1");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(Dictionaries404Test, SingleEntityCallHasNoSwitch) {
  // The other test removes the variable, so it is set again; without it the plain path would prove
  // nothing.
  setenv("ODT_404_ERROR", "1", 1);
  QORStandInObject object(Pid("P1"));
  unsigned char flag = 0;
  QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
  EXPECT_EQ(OnlyRequest().path,
            "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:P1?isUniqueInDB=1");
}
}  // namespace
