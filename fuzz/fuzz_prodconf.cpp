// Product-configuration members under arbitrary answers.
#include "QORCfgGetProductConfigurationWS.h"
#include "fuzz_ops.h"

void FuzzProdConf(QORScriptedTransport& transport, unsigned, const std::string& answer) { transport.SetDefault(answer); }
