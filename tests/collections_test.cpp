// The collections: the ordered set (ascending order after every kind of
// insertion, one entry per value, look-up), identifiers, the hash index, the
// map's look-ups in insertion order, the look-ahead walk and the key hash of
// physical ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QOROmxCollections.h"
#include "QORPLMID.h"

namespace {

std::vector<int> Items(const QOROmxOSet<int>& set) { return {set.begin(), set.end()}; }

TEST(OrderedSet, SingleInsertionsKeepAscendingOrder) {
  struct Case {
    std::vector<int> values;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{3, 1, 2}, {1, 2, 3}},
      {{1, 2, 3}, {1, 2, 3}},
      {{5, 5, 4, 5, 4}, {4, 5}},
      {{9, 0, 5, 0, 9, 7}, {0, 5, 7, 9}},
  };
  for (const Case& c : cases) {
    QOROmxOSet<int> set;
    std::set<int> seen;
    for (int v : c.values) EXPECT_EQ(set.Insert(v), seen.insert(v).second) << v;
    EXPECT_EQ(Items(set), c.expected);
    EXPECT_EQ(set.Size(), static_cast<int>(c.expected.size()));
  }
}

TEST(OrderedSet, RangeInsertionMergesAndCountsNewValues) {
  struct Case {
    std::vector<int> present;
    std::vector<int> added;
    int newValues;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{}, {4, 2, 4, 1}, 3, {1, 2, 4}},               // into an empty set, duplicates in the batch
      {{1, 2}, {5, 3}, 2, {1, 2, 3, 5}},              // all after the last present value
      {{2, 6}, {7, 1, 6, 4, 2}, 3, {1, 2, 4, 6, 7}},  // interleaved, some present
      {{1, 2, 3}, {3, 2, 1}, 0, {1, 2, 3}},           // nothing new
      {{1}, {}, 0, {1}},
  };
  for (const Case& c : cases) {
    QOROmxOSet<int> set;
    for (int v : c.present) set.Insert(v);
    EXPECT_EQ(set.Insert(c.added.begin(), c.added.end()), c.newValues);
    EXPECT_EQ(Items(set), c.expected);
  }
}

// Random mixes of single and range insertions give what std::set gives.
TEST(OrderedSet, MatchesStdSetUnderRandomInsertions) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    QOROmxOSet<int> set;
    std::set<int> reference;
    for (int step = 0; step < 20; ++step) {
      if (rng() % 2) {
        const int v = static_cast<int>(rng() % 50);
        ASSERT_EQ(set.Insert(v), reference.insert(v).second);
      } else {
        std::vector<int> batch(rng() % 8);
        for (int& v : batch) v = static_cast<int>(rng() % 50);
        const size_t before = reference.size();
        reference.insert(batch.begin(), batch.end());
        ASSERT_EQ(set.Insert(batch.begin(), batch.end()), static_cast<int>(reference.size() - before));
      }
      ASSERT_EQ(Items(set), std::vector<int>(reference.begin(), reference.end()));
      for (int v = 0; v < 50; ++v) ASSERT_EQ(set.Contains(v), reference.count(v) == 1) << v;
    }
  }
}

TEST(OrderedSet, IdentifiersOrderByPhysicalIdWithTheNullIdentifierFirst) {
  QOROmxOSet<QORPLMID> set;
  const std::vector<QORPLMID> ids = {QORPLMID::FromPhysicalId("PID-B"), QORPLMID(), QORPLMID::FromPhysicalId("PID-A"),
                                     QORPLMID::FromPhysicalId("PID-B")};
  EXPECT_EQ(set.Insert(ids.begin(), ids.end()), 3);
  EXPECT_FALSE(set.Insert(QORPLMID::FromPhysicalId("PID-A")));
  const std::vector<QORPLMID> items(set.begin(), set.end());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], QORPLMID());
  EXPECT_EQ(items[1].PhysicalIdText(), "PID-A");
  EXPECT_EQ(items[2].PhysicalIdText(), "PID-B");
  EXPECT_TRUE(set.Contains(QORPLMID()));
  EXPECT_FALSE(set.Contains(QORPLMID::FromPhysicalId("PID-C")));
}

// Range insertions of identifiers, in batches small and large, give what
// std::set gives: texts that share their first eight bytes or differ past
// them, texts shorter than eight bytes or holding NUL or bytes above 0x7F,
// the empty text, the null identifier, identifiers that differ only in
// element count or in being saved, duplicates; the records already present
// are the ones kept.
TEST(OrderedSet, IdentifierRangeInsertionMatchesStdSet) {
  std::mt19937 rng(11);
  const std::string stems[] = {"", "A", std::string("A\0", 2), "\xff", "PID-1234", "PID-1234\xff", "PID-12345678-"};
  const std::string tails("09Az\0\x80", 6);
  const auto randomIds = [&](std::size_t n) {
    std::vector<QORPLMID> ids;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 16 == 0) {
        ids.push_back(QORPLMID());
        continue;
      }
      std::string text = stems[rng() % std::size(stems)];
      for (int length = static_cast<int>(rng() % 4); length > 0; --length) text += tails[rng() % tails.size()];
      if (rng() % 2) text += std::to_string(rng() % 400);
      ids.push_back(QORPLMID::Make(QORUnicodeString(text), 1 + static_cast<int>(rng() % 2), rng() % 4 != 0));
    }
    return ids;
  };
  enum Order { kShuffled, kAscending, kDescending };
  struct Case {
    std::size_t present;
    std::size_t added;
    Order order;
  };
  const Case cases[] = {
      {0, 50, kShuffled},    {0, 5000, kShuffled},   {0, 3000, kAscending},   {0, 2000, kDescending},
      {200, 100, kShuffled}, {300, 4000, kShuffled}, {2000, 1500, kShuffled}, {1000, 2000, kAscending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.present << " present, " << c.added << " added, order " << c.order);
    QOROmxOSet<QORPLMID> set;
    std::set<QORPLMID> reference;
    const std::vector<QORPLMID> present = randomIds(c.present);
    set.Insert(present.begin(), present.end());
    reference.insert(present.begin(), present.end());
    const std::vector<QORPLMID> before(set.begin(), set.end());

    std::vector<QORPLMID> added = randomIds(c.added);
    if (c.order != kShuffled) std::sort(added.begin(), added.end());
    if (c.order == kDescending) std::reverse(added.begin(), added.end());
    const std::size_t size = reference.size();
    reference.insert(added.begin(), added.end());
    EXPECT_EQ(set.Insert(added.begin(), added.end()), static_cast<int>(reference.size() - size));
    ASSERT_TRUE(std::equal(set.begin(), set.end(), reference.begin(), reference.end()));
    for (const QORPLMID& id : before) {
      const auto at = std::lower_bound(set.begin(), set.end(), id);
      ASSERT_EQ(at->PhysicalIdText().data(), id.PhysicalIdText().data()) << id.PhysicalIdText();
    }
  }
}

// An identifier's record holds its text: copies, assignments and moves keep
// one live record with the right text, and records made apart compare by
// their properties, past the eight bytes of the ordering prefix.
TEST(Identifier, CopiesAndRecordsMadeApartKeepTheirText) {
  const std::string longText = std::string(300, 'x') + std::string("\0tail", 5);
  QORPLMID a = QORPLMID::FromPhysicalId(QORUnicodeString(longText));
  QORPLMID copy = a;
  copy = copy;
  QORPLMID moved = std::move(copy);
  EXPECT_EQ(copy, QORPLMID());
  EXPECT_EQ(moved.PhysicalIdText(), longText);
  a = QORPLMID::FromPhysicalId("PID-12345678-B");
  EXPECT_EQ(moved.PhysicalIdText(), longText);
  EXPECT_EQ(a.PhysicalIdText(), "PID-12345678-B");
  EXPECT_EQ(a.ToString(), "PID-12345678-B");
  EXPECT_EQ(a.GetPhysicalId().Text(), "PID-12345678-B");
  // A physical id hashes like its text, which look-ups by text rely on.
  EXPECT_EQ(std::hash<QORPLMID_Any>()(a.GetPhysicalId()), QORPidHash("PID-12345678-B"));
  EXPECT_EQ(std::hash<QORPLMID_Any>()(QORPLMID_Any()), QORPidHash(""));

  EXPECT_EQ(a, QORPLMID::FromPhysicalId("PID-12345678-B"));
  EXPECT_LT(QORPLMID::FromPhysicalId("PID-12345678-A"), a);
  EXPECT_FALSE(a < QORPLMID::FromPhysicalId("PID-12345678-A"));
  EXPECT_NE(a, QORPLMID::Make("PID-12345678-B", 2, true));
  EXPECT_NE(a, QORPLMID::Make("PID-12345678-B", 1, false));
  EXPECT_EQ(QORPLMID::Make("PID-12345678-B", 0, true), QORPLMID());
  EXPECT_EQ(QORPLMID::FromPhysicalId(""), QORPLMID());
  EXPECT_EQ(QORPLMID().PhysicalIdText(), "");
  EXPECT_EQ(std::hash<QORPLMID>()(a), std::hash<QORPLMID>()(QORPLMID::FromPhysicalId("PID-12345678-B")));
}

}  // namespace

namespace {
// The hash table keeps only the low 32 bits of each hash: hashes that share
// them, or share everything but the top bits, still find their own values,
// before and after the table grows.
TEST(HashIndex, HashesSharingTheirLowBitsStayApart) {
  std::vector<std::size_t> hashes;
  for (std::size_t i = 0; i < 2000; ++i) {
    const std::size_t low = i % 7 == 0 ? 12345 : i * 2654435761u;  // every seventh shares its low bits
    hashes.push_back(low | ((i + 1) << 40));
  }
  QOROmxHashIndex index;
  auto same = [&](std::size_t want) { return [&hashes, want](std::size_t v) { return hashes[v] == hashes[want]; }; };
  for (std::size_t v = 0; v < hashes.size(); ++v) {
    const auto added = index.FindOrAdd(hashes[v], v, same(v));
    ASSERT_TRUE(added.second) << v;
    ASSERT_EQ(added.first, v);
  }
  EXPECT_EQ(index.Size(), hashes.size());
  for (std::size_t v = 0; v < hashes.size(); ++v) {
    EXPECT_EQ(index.Find(hashes[v], same(v)), v) << v;
    EXPECT_FALSE(index.FindOrAdd(hashes[v], 99999, same(v)).second) << v;
  }
  EXPECT_EQ(index.Find(hashes[0] ^ (std::size_t{1} << 63), [](std::size_t) { return false; }), QOROmxHashIndex::kNone);
}

// FindInOrder finds what Find finds in any order of look-ups, in copies and
// after RemoveAll too; keys sought in insertion order, also with look-ups of
// other keys between them, need no hash, and absent keys are absent.
TEST(OrderedHashMap, LookUpsInAnyOrderFindWhatFindFinds) {
  const int n = 60;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("K" + std::to_string(i));
  std::vector<int> inOrder, asides, backwards, twice, shuffled;
  for (int i = 0; i < n; ++i) inOrder.push_back(i);
  for (int i = 10; i < n; ++i) {
    asides.push_back(i);
    if (i % 3 == 0) asides.push_back(i % 10);  // an early key between two of the run
  }
  backwards.assign(inOrder.rbegin(), inOrder.rend());
  twice = inOrder;
  twice.insert(twice.end(), inOrder.begin(), inOrder.end());
  shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct Case {
    const char* name;
    std::vector<int> order;  // -1: an absent key
    int hashes;              // hash() calls expected, -1 when not checked
  };
  const Case cases[] = {{"in order", inOrder, 0},     {"early keys between", asides, 17},
                        {"backwards", backwards, -1}, {"two passes", twice, -1},
                        {"shuffled", shuffled, -1},   {"absent keys between", {0, 1, -1, 2, -1, -1, 3, 4}, 3}};
  QOROmxOHMap<std::string, int> filled;
  for (int i = 0; i < n; ++i) filled.Insert(keys[static_cast<size_t>(i)], i * 10);
  for (const Case& c : cases) {
    for (int copy = 0; copy < 3; ++copy) {
      SCOPED_TRACE(std::string(c.name) + (copy == 0 ? ", a copy" : copy == 1 ? ", moved" : ", refilled"));
      QOROmxOHMap<std::string, int> copied = filled;
      QOROmxOHMap<std::string, int> map = copy == 1 ? std::move(copied) : copied;
      if (copy == 2) {
        for (int i : shuffled)
          map.FindInOrder([&](const std::string& k) { return k == keys[size_t(i)]; },
                          [&] { return std::hash<std::string>()(keys[size_t(i)]); });
        map.RemoveAll();
        for (int i = 0; i < n; ++i) map.Insert(keys[static_cast<size_t>(i)], i * 10);
      }
      int hashes = 0;
      for (int i : c.order) {
        const std::string key = i < 0 ? "absent" : keys[static_cast<size_t>(i)];
        const int* found = map.FindInOrder([&](const std::string& k) { return k == key; },
                                           [&] {
                                             ++hashes;
                                             return std::hash<std::string>()(key);
                                           });
        EXPECT_EQ(found, map.Find(key)) << key;
        if (i >= 0 && found) {
          EXPECT_EQ(*found, i * 10) << key;
        }
      }
      if (c.hashes >= 0) {
        EXPECT_EQ(hashes, c.hashes);
      }
    }
  }
}
}  // namespace

namespace {
// The look-ahead walk: every position is named ahead and visited once, in
// order; a position is named kQOROmxLookAhead places before its visit, and
// never before the visit one place further back has run (a caller may keep
// what it names in a ring of kQOROmxLookAhead + 1); a false from either side
// stops the walk.
TEST(LookAheadWalk, NamesAheadThenVisitsInOrderAndStops) {
  const std::size_t k = kQOROmxLookAhead;
  struct Case {
    std::size_t count;
    std::size_t stopAhead;  // the position whose ahead call returns false; count for none
    std::size_t stopVisit;  // the same for visit
  };
  const Case cases[] = {{0, 0, 0},    {1, 1, 1},       {k, k, k},   {k + 1, k + 1, k + 1},
                        {50, 50, 50}, {50, k + 3, 50}, {50, 50, 5}, {3, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", stops " + std::to_string(c.stopAhead) + "/" +
                 std::to_string(c.stopVisit));
    std::vector<std::pair<char, std::size_t>> events;
    const bool completed = QOROmxLookAheadWalk(
        c.count,
        [&](std::size_t i) {
          events.push_back({'a', i});
          return i != c.stopAhead;
        },
        [&](std::size_t i) {
          events.push_back({'v', i});
          return i != c.stopVisit;
        });
    EXPECT_EQ(completed, c.stopAhead == c.count && c.stopVisit == c.count);
    std::size_t named = 0, visited = 0;
    for (const auto& e : events) {
      if (e.first == 'a') {
        EXPECT_EQ(e.second, named++);
        EXPECT_LE(e.second, visited + k) << "named before the visit " << k + 1 << " places earlier";
      } else {
        EXPECT_EQ(e.second, visited++);
        EXPECT_LT(e.second, named) << "visited before it was named";
      }
    }
    // Position p is named just before the visit of p - k, so a false at p
    // leaves the visits before p - k.
    std::size_t want = std::min(c.count, c.stopVisit + 1);
    if (c.stopAhead < c.count) want = std::min(want, c.stopAhead >= k ? c.stopAhead - k : 0);
    EXPECT_EQ(visited, want);
  }
}

// The walk with a ring gives each visit the slot its ahead call filled,
// though kQOROmxLookAhead + 1 positions are in flight; a kept ring serves
// walk after walk, and a false still stops the walk.
TEST(LookAheadWalk, RingSlotsReachTheirVisits) {
  QOROmxLookAheadRing<std::string> kept;
  for (const std::size_t count : {std::size_t{0}, std::size_t{3}, kQOROmxLookAhead + 1, std::size_t{100}}) {
    for (QOROmxLookAheadRing<std::string>* ring : {&kept, static_cast<QOROmxLookAheadRing<std::string>*>(nullptr)}) {
      std::vector<std::size_t> seen;
      auto ahead = [](std::size_t i, std::string& slot) { slot = "id-" + std::to_string(i); };
      auto visit = [&](std::size_t i, const std::string& slot) {
        EXPECT_EQ(slot, "id-" + std::to_string(i));
        seen.push_back(i);
      };
      EXPECT_TRUE(ring ? QOROmxLookAheadWalk(count, *ring, ahead, visit)
                       : QOROmxLookAheadWalk(count, QOROmxLookAheadRing<std::string>(), ahead, visit));
      EXPECT_EQ(seen.size(), count);
    }
  }
  std::size_t visits = 0;
  EXPECT_FALSE(QOROmxLookAheadWalk(
      20, kept, [](std::size_t, std::string&) {}, [&](std::size_t i, const std::string&) { return ++visits, i != 4; }));
  EXPECT_EQ(visits, 5u);
}

// A physical id's text names its map key to Prefetch and to a look-up by
// hash: it hashes as the key made from it, whose hash the platform took when
// it made the key's record, and as the operations' indexes hash it here. A
// text hashed once (QORPidText) names the same key and makes the same key.
TEST(KeyHash, PhysicalIdTextHashesAsItsKey) {
  QORPidText hashed;  // one slot, assigned text after text
  EXPECT_EQ(hashed.Hash(), QORPidHash(""));
  for (const std::string& text : std::vector<std::string>{"", "P1", "1234567", "12345678", "123456789",
                                                          std::string(32, 'x'), std::string(300, 'y')}) {
    const QORPLMID_Any key{QORUnicodeString(text)};
    EXPECT_EQ(QOROmxKeyHash<QORPLMID_Any>()(std::string_view(text)), std::hash<QORPLMID_Any>()(key)) << text;
    EXPECT_EQ(QOROmxKeyHash<QORPLMID_Any>()(QORUnicodeString(text)), QOROmxKeyHash<QORPLMID_Any>()(key)) << text;
    EXPECT_EQ(QORPidHash(text), QOROmxKeyHash<QORPLMID_Any>()(key)) << text;

    hashed.Assign(QORUnicodeString(text));
    EXPECT_EQ(QOROmxKeyHash<QORPLMID_Any>()(hashed), QOROmxKeyHash<QORPLMID_Any>()(key)) << text;
    QORPLMID_Any made;
    EXPECT_EQ(made.FromString(hashed), QORPLMID_Any().FromString(QORUnicodeString(text))) << text;
    EXPECT_TRUE(made == key) << text;
    EXPECT_EQ(std::hash<QORPLMID_Any>()(made), std::hash<QORPLMID_Any>()(key)) << text;
    EXPECT_TRUE(made.DefaultId() == QORPLMID::FromPhysicalId(QORUnicodeString(text))) << text;
    EXPECT_EQ(std::hash<QORPLMID>()(made.DefaultId()), std::hash<QORPLMID>()(key.DefaultId())) << text;
  }
  // Texts that differ in one byte, or only in length, hash apart.
  std::set<uint64_t> hashes;
  for (std::size_t n = 0; n <= 40; ++n) hashes.insert(QORPidHash(std::string(n, '\0')));
  for (std::size_t i = 0; i < 32; ++i) {
    std::string text(32, 'a');
    text[i] = 'b';
    hashes.insert(QORPidHash(text));
  }
  EXPECT_EQ(hashes.size(), 41u + 32u);
}

// The seed is drawn afresh in every process, so an answer cannot be built
// ahead to collide in a map of physical ids: the test program started anew
// (the threadsafe death test runs it again, with this process's
// environment) hashes a key otherwise.
TEST(KeyHashDeathTest, EveryProcessDrawsItsOwnSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string hash = std::to_string(std::hash<QORPLMID_Any>()(QORPLMID_Any(QORUnicodeString("PID-1"))));
  setenv("QOR_TEST_FIRST_HASH", hash.c_str(), 0);  // the run started anew keeps the first one's
  const char* first = std::getenv("QOR_TEST_FIRST_HASH");
  EXPECT_EXIT(std::_Exit(first != nullptr && hash != first ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
}  // namespace
