// GetInfo against a small literal implementation of the record assignment:
// every entity searched in every context and criterion list with Locate. On
// randomized answers and on chosen awkward ones both must give the same
// records in the same order; the list index alone must give, for every id,
// the lists that Locate finds it in.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgNavIndexes.h"
#include "QORTestSupport.h"
#include "getinfo_support.h"

namespace {
using getinfo::Answer;
using getinfo::Form;
using getinfo::Outcome;

// Unresolvable physical ids (those beginning with "U") give the null
// identifier; the others a distinct identifier.
QORPLMID Resolve(const std::string& pid) {
  return pid.empty() || pid[0] == 'U' ? QORPLMID() : QORPLMID::FromPhysicalId("id:" + pid);
}

// The records the walk of `a` must give, with the quadratic search. The
// input's identifiers are the first ones the process has seen for their
// physical ids (each round uses fresh ones).
Outcome Literal(Form form, const QORListValQORPLMID& in, const Answer& a) {
  Outcome out;
  const bool vector = form == Form::kVector;
  std::vector<QORListValQORUnicodeString> contextLists, criterionLists;
  for (const auto& c : a.contexts) {
    QORCfgDictionaryInfo d;
    d.pid = c.model;
    d.plmid = Resolve(c.model);
    out.dictionaries.push_back(d);
    contextLists.emplace_back();
    for (const auto& pid : c.of) contextLists.back().Append(pid);
  }
  for (const auto& r : a.references) {
    QORCfgConfiguredEntityInfo e;
    e.pid = r.pid;
    if (vector && r.flag == "\"YES\"") e.hasXRevisionGraph = 1;
    out.entities.push_back(e);
  }
  for (const auto& c : a.criteria) {
    criterionLists.emplace_back();
    for (const auto& pid : c.activatedFor) criterionLists.back().Append(pid);
  }
  for (auto& e : out.entities) {
    if (vector && e.pid.IsEmpty()) continue;
    e.plmid = Resolve(std::string(e.pid.View()));
    for (size_t k = 0; k < contextLists.size(); ++k)
      if (contextLists[k].Locate(e.pid) != 0) e.dictionaries.Append(out.dictionaries[k].plmid);
    for (size_t c = 0; c < criterionLists.size(); ++c) {
      int32_t code = 0;
      if (criterionLists[c].Locate(e.pid) != 0 && QORCfgCriterionCodeOf(a.criteria[c].name, code))
        e.criteria.Append(code);
    }
  }
  if (vector) {
    for (const auto& g : a.graphs) {
      const int p = in.Locate(QORPLMID::FromPhysicalId(g.reference));
      out.entities[static_cast<size_t>(p) - 1].xRevisionGraphName = g.name;
      out.entities[static_cast<size_t>(p) - 1].xRevisionGraphId = Resolve(g.pid);
    }
  }
  return out;
}

// A valid answer for `pids` (the input's physical ids, duplicates allowed)
// with the awkward cases mixed in: ids of no input entity, ids listed twice
// in one list, duplicate dictionaries, criteria without a code, references
// without the flag or with other texts, references naming another entity
// or none, several graphs for one entity.
Answer RandomAnswer(std::mt19937& random, const std::vector<std::string>& pids, const std::string& tag) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto someIds = [&] {
    std::vector<std::string> ids;
    const size_t n = pick(pids.size() + 3);
    for (size_t i = 0; i < n; ++i) {
      if (chance(0.15))
        ids.push_back("X" + tag + std::to_string(pick(5)));
      else if (chance(0.03))
        ids.push_back("");
      else
        ids.push_back(pids[pick(pids.size())]);
    }
    return ids;
  };
  Answer a;
  const size_t nbCtxt = pick(6);
  for (size_t k = 0; k < nbCtxt; ++k) {
    const std::string model = (chance(0.2) ? "U" : "D") + tag + std::to_string(pick(4));
    a.contexts.push_back({model, someIds()});
  }
  const char* flags[] = {"\"YES\"", "\"NO\"", "\"yes\"", "\"\"", "1", ""};
  for (const std::string& pid : pids) {
    // Now and then a reference names another entity, or none.
    const std::string named = chance(0.1) ? (chance(0.5) ? "" : pids[pick(pids.size())]) : pid;
    a.references.push_back({named, flags[pick(6)]});
  }
  const char* names[] = {"productState", "manufacturingPlan", "unit",    "globalDate", "contextualDate",
                         "milestone",    "feature",           "Feature", "other"};
  const size_t nbCrit = pick(8);
  for (size_t c = 0; c < nbCrit; ++c) a.criteria.push_back({names[pick(9)], someIds()});
  const size_t nbGraphs = pick(pids.size() + 2);
  for (size_t j = 0; j < nbGraphs; ++j)
    a.graphs.push_back({pids[pick(pids.size())], "G" + tag + std::to_string(j), "graph " + std::to_string(j)});
  a.withGraphs = nbGraphs > 0 || chance(0.5);
  return a;
}

class GetInfoEquivalenceTest : public QORPlatformTest {
 protected:
  void SetUp() override {
    QORPlatformTest::SetUp();
    QORPlatformIdentifiers::SetResolver([](const QORUnicodeString& pid) { return Resolve(std::string(pid.View())); });
  }
};

TEST_F(GetInfoEquivalenceTest, SameRecordsAsTheQuadraticSearch) {
  std::mt19937 random(20240607);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = "r" + std::to_string(round) + "_";
    std::vector<std::string> pids;
    const int distinct = 1 + static_cast<int>(random() % 12);
    const int n = distinct + static_cast<int>(random() % 3);  // some listed twice
    for (int i = 0; i < n; ++i) pids.push_back("E" + tag + std::to_string(i < distinct ? i : random() % distinct));
    if (random() % 10 == 0) pids[random() % pids.size()] = "U" + tag;  // an unresolvable entity
    const QORListValQORPLMID in = getinfo::Entities(pids);
    const Answer a = RandomAnswer(random, pids, tag);
    transport->SetDefault(a.Json());
    for (Form form : {Form::kVector, Form::kList}) {
      SCOPED_TRACE(getinfo::Name(form));
      const Outcome out = getinfo::Call(form, in);
      ASSERT_EQ(out.rc, S_OK) << a.Json();
      const Outcome expected = Literal(form, in, a);
      ASSERT_EQ(getinfo::Texts(out.entities), getinfo::Texts(expected.entities)) << a.Json();
      ASSERT_EQ(getinfo::Texts(out.dictionaries), getinfo::Texts(expected.dictionaries)) << a.Json();
    }
  }
}

// Ids of every length around the index's inline room, ids differing in their
// last byte only, the same id several times in one list, in several lists of
// both kinds, and empty lists.
std::string Long(char c, size_t n) { return std::string(n, c); }

TEST_F(GetInfoEquivalenceTest, AwkwardListsGiveTheSameRecords) {
  const std::string e31 = Long('a', 31), e32 = Long('a', 32), e33 = Long('a', 33), e32b = Long('a', 31) + "b";
  const std::string e100 = Long('c', 100);
  const std::vector<std::string> pids = {e31, e32, e33, e32b, e100, "E1", "E1", "E2"};
  Answer a;
  a.contexts = {{"D1", {e32, e32, e33, "E1", e32}},
                {"D2", {}},
                {"D3", {e100, e31, e32b, "E1"}},
                {"D1", {e33, "E2", "E2"}},
                {"D4", {}}};
  for (const std::string& pid : pids) a.references.push_back({pid, "\"YES\""});
  a.criteria = {{"unit", {}},
                {"feature", {e32, e33, e32, "E1", "E1"}},
                {"productState", {e100, e32b, e31}},
                {"other", {"E2", e32}},
                {"milestone", {}}};
  const QORListValQORPLMID in = getinfo::Entities(pids);
  transport->SetDefault(a.Json());
  for (Form form : {Form::kVector, Form::kList}) {
    SCOPED_TRACE(getinfo::Name(form));
    const Outcome out = getinfo::Call(form, in);
    ASSERT_EQ(out.rc, S_OK);
    const Outcome expected = Literal(form, in, a);
    EXPECT_EQ(getinfo::Texts(out.entities), getinfo::Texts(expected.entities));
    EXPECT_EQ(getinfo::Texts(out.dictionaries), getinfo::Texts(expected.dictionaries));
  }
}

// The lists of each kind that Locate finds `pid` in, positions from 1.
std::vector<int> Holding(const std::vector<QORListValQORUnicodeString>& lists, const std::string& pid) {
  std::vector<int> found;
  for (size_t k = 0; k < lists.size(); ++k)
    if (lists[k].Locate(QORUnicodeString(pid)) != 0) found.push_back(static_cast<int>(k) + 1);
  return found;
}

TEST(ListIndexTest, GivesTheListsLocateFinds) {
  using QORCfgNav::ListIndex;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> contexts, criteria;
  };
  const std::string l32 = Long('x', 32), l33 = Long('x', 33), l33b = Long('x', 32) + "y";
  std::vector<Case> cases = {
      {"no lists", {}, {}},
      {"only empty lists", {{}, {}}, {{}}},
      {"duplicates in one list", {{"A", "A", "B", "A"}}, {{"B", "B"}}},
      {"one id in several lists of both kinds", {{"A"}, {}, {"A", "B"}, {"A"}}, {{}, {"A"}, {"B", "A"}}},
      {"ids around the inline room", {{l32, l33, l33b, ""}, {l33b}}, {{l33, l32, l33}, {"", l32}}},
  };
  // Enough ids to make the table grow several times, with repeats.
  std::mt19937 random(7);
  Case many{"many ids", {}, {}};
  for (int k = 0; k < 6; ++k) {
    std::vector<std::string>& list = k % 2 ? many.criteria.emplace_back() : many.contexts.emplace_back();
    for (int m = 0; m < 600; ++m) list.push_back("P" + std::to_string(random() % 1000));
  }
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListIndex index;
    std::vector<QORListValQORUnicodeString> lists[2];
    std::set<std::string> ids = {"absent", Long('x', 40)};
    for (int kind = 0; kind < 2; ++kind) {
      const auto& source = kind == 0 ? c.contexts : c.criteria;
      for (size_t k = 0; k < source.size(); ++k) {
        lists[kind].emplace_back();
        for (const std::string& pid : source[k]) {
          index.Note(static_cast<ListIndex::Kind>(kind), static_cast<int>(k) + 1, pid);
          lists[kind].back().Append(QORUnicodeString(pid));
          ids.insert(pid);
        }
      }
    }
    index.Finish();
    for (const std::string& pid : ids) {
      SCOPED_TRACE("id '" + pid + "'");
      ListIndex::Span span;
      const bool listed = index.Find(pid, span);
      const ListIndex::Range contexts = index.RangeOf(ListIndex::kContexts, span);
      const ListIndex::Range criteria = index.RangeOf(ListIndex::kCriteria, span);
      const std::vector<int> wantContexts = Holding(lists[0], pid), wantCriteria = Holding(lists[1], pid);
      EXPECT_EQ(listed, !wantContexts.empty() || !wantCriteria.empty());
      if (!listed) continue;
      EXPECT_EQ(std::vector<int>(contexts.begin(), contexts.end()), wantContexts);
      EXPECT_EQ(std::vector<int>(criteria.begin(), criteria.end()), wantCriteria);
    }
  }
}
// Graph targets found in any order (in input order, at a step, backwards,
// shuffled, with absent ids between) give the position a table look-up
// gives: the first input position of the physical id whose identifier is kept.
TEST(GraphTargetsTest, AnyOrderOfLookUpsGivesTheSamePositions) {
  using QORCfgNav::GraphTargets;
  const int n = 40;
  std::vector<QORUnicodeString> pids;
  for (int i = 0; i < n; ++i) pids.emplace_back(("G" + std::to_string(i % 30)).c_str());
  auto expected = [&](int i) { return i < 30 ? i + 1 : 0; };  // 30..39 repeat 0..9, not kept
  std::vector<int> inOrder, stepped, backwards, shuffled;
  for (int i = 0; i < 30; ++i) inOrder.push_back(i);
  for (int i = 0; i < 30; i += 3) stepped.push_back(i);
  for (int i = 29; i >= 0; --i) backwards.push_back(i);
  shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  const std::vector<std::vector<int>> orders = {inOrder, stepped, backwards, shuffled, {0, 1, -1, 2, 3, -1, -1, 4}};
  for (size_t o = 0; o < orders.size(); ++o) {
    SCOPED_TRACE("order " + std::to_string(o));
    GraphTargets targets;
    for (size_t i = 0; i < pids.size(); ++i)
      targets.Note(pids[i], QORPidHash(pids[i].View()), static_cast<int>(i) + 1, i < 30);
    for (int i : orders[o]) {
      if (i < 0) {
        EXPECT_EQ(targets.Find(QORUnicodeString("absent")), 0);
        continue;
      }
      EXPECT_EQ(targets.Find(pids[static_cast<size_t>(i)]), expected(i)) << "graph of input " << i;
    }
  }
}

// The process-wide table answers the same for physical ids asked in the
// order they were kept (each found from the caller's hint) as in any other:
// the identifier kept first stays, whatever is offered after it.
TEST(KnownEntitiesTest, HintedAndUnhintedAnswersAgree) {
  using QORCfgNav::KnownEntities;
  KnownEntities known;
  std::vector<QORUnicodeString> pids;
  std::vector<QORPLMID> kept, other;
  for (int i = 0; i < 20; ++i) {
    pids.emplace_back(("K" + std::to_string(i)).c_str());
    kept.push_back(QORPLMID::FromPhysicalId(pids.back()));
    other.push_back(QORPLMID::FromPhysicalId(("other:" + std::to_string(i)).c_str()));
  }
  std::vector<size_t> keptOrder, inputOrder, reverse;
  for (size_t i = 0; i < pids.size(); i += 2) keptOrder.push_back(i);
  for (size_t i = 1; i < pids.size(); i += 2) keptOrder.push_back(i);
  for (size_t i = 0; i < pids.size(); ++i) inputOrder.push_back(i);
  reverse.assign(keptOrder.rbegin(), keptOrder.rend());
  for (size_t i : keptOrder) EXPECT_TRUE(known.AddIfAbsent(pids[i], kept[i]));
  struct Pass {
    const char* name;
    const std::vector<size_t>& order;
    bool offerKept;
  };
  for (const Pass& pass :
       {Pass{"kept order, kept ids", keptOrder, true}, Pass{"kept order, others", keptOrder, false},
        Pass{"reverse order, kept ids", reverse, true}, Pass{"input order, others", inputOrder, false},
        Pass{"input order, kept ids", inputOrder, true}}) {
    SCOPED_TRACE(pass.name);
    size_t hint = 0;
    for (size_t i : pass.order) {
      const QORPLMID& offered = pass.offerKept ? kept[i] : other[i];
      EXPECT_EQ(known.AddIfAbsent(pids[i], QORPidHash(pids[i].View()), offered, hint), pass.offerKept)
          << "entity " << i;
    }
  }
}
}  // namespace
