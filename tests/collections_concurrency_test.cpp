// A const ordered set read from several threads at once: iterating and
// looking up must not write, so ThreadSanitizer sees no race and every
// thread sees the values in ascending order.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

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

}  // namespace
