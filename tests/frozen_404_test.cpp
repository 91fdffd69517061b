// The 404 test switch of InstancesBelongToFrozenEvolution, set before the
// first call of the process.
#include <cstdlib>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {
const bool kSwitchSet = setenv("ODT_404_ERROR", "1", 1) == 0;

class Frozen404Test : public QORPlatformTest {};

TEST_F(Frozen404Test, SwitchIsReadOnceAndOnlyForThisOperation) {
  ASSERT_TRUE(kSwitchSet);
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
}  // namespace
