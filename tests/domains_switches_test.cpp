// The once-per-process switches of GetAvailableDomains ("ODT_USE_CF" and the
// 404 test switch), both set before the first call of the process.
#include <cstdlib>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {
const bool kSwitchesSet = setenv("ODT_USE_CF", "", 1) == 0 && setenv("ODT_404_ERROR", "1", 1) == 0;

class DomainsSwitchesTest : public QORPlatformTest {};

TEST_F(DomainsSwitchesTest, SwitchesAreReadOnceAtTheFirstCall) {
  ASSERT_TRUE(kSwitchesSet);
  std::vector<QORCfgFilterableInfo> records(1);
  records[0].plmid = Pid("P1");
  records[0].compiledForm = QORBinary(std::string("AB"));
  QORCfgFilterableWebServices::GetAvailableDomains(records);
  unsetenv("ODT_USE_CF");
  unsetenv("ODT_404_ERROR");
  QORCfgFilterableWebServices::GetAvailableDomains(records);
  // The other operation sets its own 404 switch at its own first call.
  QORListValQORPLMID instances;
  instances.Append(Pid("P1"));
  QORListValQORBoolean flags;
  QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, flags);

  std::vector<QORWebRequest> requests = transport->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // A variable set to the empty text is set.
  const std::string body =
      "{\"version\":\"2.0\",\"withCompiledForm\":true,\"pidList\":[{\"physicalID\":\"P1\",\"compiledForm\":\"QUI=\"}]}";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].path, "/url/pipo/pour/404");
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, body);
  }
  EXPECT_EQ(requests[2].path, "/resources/modeler/configuration/navigationServices/instancesBelongToFrozenEvolution");
}
}  // namespace
