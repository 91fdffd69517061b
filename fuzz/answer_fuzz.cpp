// Feeds arbitrary bytes as the server's answer to the operations. The first
// byte chooses the operation; the rest is the answer text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "PLMCfgInTraceClass.h"
#include "QORCfgWebServices.h"
#include "fuzz_ops.h"

namespace {
std::shared_ptr<QORScriptedTransport> Setup() {
  auto transport = std::make_shared<QORScriptedTransport>();
  QORCfgWebServices::SetTransport(transport);
  PLMCfgInTraceClass::SetActivated(false);
  // Error lines are written whatever the setting; keep them out of the output,
  // and the member count that a traced product-configuration call prints too.
  PLMCfgInTraceClass::SetSink([](const QORTraceLine&) {}, true);
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
  return transport;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<QORScriptedTransport> transport = Setup();
  if (size == 0) return 0;
  unsigned selector = data[0];
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  transport->ClearRequests();
  switch (selector % 3) {
    case 0:
      FuzzConfiguredEntity(*transport, selector / 3, answer);
      break;
    case 1:
      FuzzFilterable(*transport, selector / 3, answer);
      break;
    default:
      FuzzProdConf(*transport, selector / 3, answer);
      break;
  }
  return 0;
}
