// Filterable-instance operations under arbitrary answers.
#include "QORCfgFilterableWebServices.h"
#include "fuzz_ops.h"

void FuzzFilterable(QORScriptedTransport& transport, unsigned, const std::string& answer) { transport.SetDefault(answer); }
