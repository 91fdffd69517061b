// Concurrent calls of the filterable-instance operations, first calls
// included: the once-per-process values are set up once, and each call
// fills only its own outputs.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {
// Eight threads run both operations in lockstep-free loops against one scripted transport, so the
// very first calls of the process may overlap. The handler picks its reply from the request path
// alone, which keeps it independent of call order. Mismatches are counted per thread and judged
// after the join, together with the recorded requests. The switches are unset during static
// initialization, before a test or thread can make the first call that reads them.
const bool kSwitchesOff = unsetenv("ODT_404_ERROR") == 0 && unsetenv("ODT_USE_CF") == 0;

class FilterableConcurrencyTest : public QORPlatformTest {};

TEST_F(FilterableConcurrencyTest, ParallelCallsGiveEachCallerItsAnswer) {
  ASSERT_TRUE(kSwitchesOff);
  transport->SetHandler([](const QORWebRequest& request) {
    QORScriptedTransport::Reply reply;
    if (request.path.find("getAvailableDomains") != std::string::npos)
      reply.answer =
          "{\"status\":\"PartiallyFAILED\",\"availableDomains\":[{\"physicalID\":\"P2\",\"effectivitytype\":"
          "\"EVOLUTION_AND_VARIANT\",\"configuredChange\":\"AT_LEAST_ONE_ACTIVE_CHANGE\"}]}";
    else
      reply.answer =
          "{\"resources\":[{\"identifier\":\"P2\",\"isFrozenEvolution\":\"Yes\"},"
          "{\"identifier\":\"P1\",\"isFrozenEvolution\":\"No\"}]}";
    return reply;
  });
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // join.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<QORCfgFilterableInfo> records(2);
        records[0].plmid = Pid("P1");
        records[1].plmid = Pid("P2");
        if (QORCfgFilterableWebServices::GetAvailableDomains(records) != S_PARTIALLY_FAILED ||
            records[1].domains != std::vector<int32_t>{4, 5} || !records[0].domains.empty())
          ++failures[t];
        QORListValQORPLMID instances;
        instances.Append(Pid("P1"));
        instances.Append(Pid("P2"));
        QORListValQORBoolean flags;
        // Flags are indexed from 1. The reply lists P2 first, so flags[1] = 0 for P1 shows
        // matching by identifier.
        if (QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(instances, flags) != S_OK ||
            flags.Size() != 2 || flags[1] != 0 || flags[2] != 1)
          ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  const std::vector<QORWebRequest> requests = transport->Requests();
  // Two requests per round: 2 * 8 * 20 = 320, so no call skips the service.
  ASSERT_EQ(requests.size(), size_t{2 * kThreads * kRounds});
  for (const QORWebRequest& r : requests) EXPECT_EQ(r.path.rfind("/resources/", 0), 0u) << r.path;
}
}  // namespace
