// GetProdConfInfo has no 404 test switch: set before the first call of the
// process, "ODT_404_ERROR" leaves the request path alone.
#include <cstdlib>

#include "QORCfgGetProductConfigurationWS.h"
#include "QORTestSupport.h"

namespace {
const bool kSwitchSet = setenv("ODT_404_ERROR", "1", 1) == 0;

class ProdConf404Test : public QORPlatformTest {};

TEST_F(ProdConf404Test, PathIsTheBaseTextAndTheId) {
  ASSERT_TRUE(kSwitchSet);
  transport->SetDefault("{\"member\":[{\"id\":\"P1\"}]}");
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", set), S_OK);
  EXPECT_EQ(OnlyRequest().path,
            "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/PC1");
  EXPECT_EQ(set.Size(), 1);
}
}  // namespace
