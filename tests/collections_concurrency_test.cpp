// A const ordered set read from several threads at once: iterating and
// looking up must not write, so ThreadSanitizer sees no race and every
// thread sees the values in ascending order. A const identifier map looked
// up from several threads, each in its own order: the look-ups share the
// map's guess of the next entry, and each still finds its own identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgNavigationServices.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"

namespace {

TEST(OrderedSetConcurrency, ThreadsIterateOneConstSet) {
  QOROmxOSet<QORPLMID> built;
  // Inserted out of order, and no iteration before the threads start.
  for (int i = 999; i >= 0; --i) built.Insert(QORPLMID::FromPhysicalId("PID" + std::to_string((i * 7919) % 1000)));
  const QOROmxOSet<QORPLMID>& set = built;

  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&set, &ok, t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<QORPLMID> seen(set.begin(), set.end());
        if (seen.size() != 1000 || !std::is_sorted(seen.begin(), seen.end())) return;
        if (!set.Contains(QORPLMID::FromPhysicalId("PID" + std::to_string(round * 37)))) return;
      }
      ok[t] = 1;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 4);
}

TEST(IdentifierMapConcurrency, ThreadsLookUpOneConstMapInTheirOwnOrder) {
  const int n = 2000;
  std::vector<QORUnicodeString> pids;
  for (int i = 0; i < n; ++i) pids.emplace_back(("PID" + std::to_string(i)).c_str());
  QORPLMIDMap built;
  QORCfgFilteringNavServices::GetSingleton()->GetPLMIDFromUUID(pids, built);
  const QORPLMIDMap& map = built;

  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      QORCfgFilteringNavServices* nav = QORCfgFilteringNavServices::GetSingleton();
      for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < n; ++k) {
          // In order, backwards, at a step, and in order with early ids between.
          const int i = t == 0 ? k : t == 1 ? n - 1 - k : t == 2 ? (k * 7) % n : (k % 5 == 0 ? k / 5 : k);
          QORPLMID id;
          if (nav->GetPLMIDFromPid(map, pids[static_cast<size_t>(i)], id) != S_OK ||
              id.PhysicalIdText() != pids[static_cast<size_t>(i)].View())
            return;
        }
      }
      ok[static_cast<size_t>(t)] = 1;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 4);
}

}  // namespace
