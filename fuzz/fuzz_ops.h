// The operations the answer fuzzer drives. Each runs one or more operations
// with `answer` as the server's answer, through the scripted transport.
#pragma once

#include <memory>
#include <string>

#include "QORCfgWebServices.h"
#include "QORScriptedTransport.h"

// Turns the operations' tracing on or off; the traced build keeps it on.
void FuzzTracing(bool on);

void FuzzConfiguredEntity(QORScriptedTransport& transport, unsigned selector, const std::string& answer);
void FuzzFilterable(QORScriptedTransport& transport, unsigned selector, const std::string& answer);
void FuzzProdConf(QORScriptedTransport& transport, unsigned selector, const std::string& answer);
