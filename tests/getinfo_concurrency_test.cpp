// GetInfo called on several threads at once: the vector form's process-wide
// identifiers are looked up and extended concurrently, and every call still
// gets its own records. Run under ThreadSanitizer in CI.
#include <rapidjson/document.h>

#include <string>
#include <thread>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgNavIndexes.h"
#include "QORTestSupport.h"
#include "getinfo_support.h"

namespace {
using getinfo::Form;
using getinfo::Outcome;

// Answers every request for its own "pidList": a shared dictionary and one
// per entity, "unit" for all, and a graph per entity.
QORScriptedTransport::Reply Answer(const QORWebRequest& request) {
  rapidjson::Document body;
  body.Parse(request.body.c_str());
  getinfo::Answer a;
  a.contexts.push_back({"DSHARED", {}});
  a.criteria.push_back({"unit", {}});
  for (const auto& pid : body["pidList"].GetArray()) {
    const std::string p = pid.GetString();
    a.contexts[0].of.push_back(p);
    a.contexts.push_back({"D" + p, {p}});
    a.references.push_back({p});
    a.criteria[0].activatedFor.push_back(p);
    a.graphs.push_back({p, "G" + p, "g" + p});
  }
  return {S_OK, a.Json()};
}

class GetInfoConcurrencyTest : public QORPlatformTest {};

TEST_F(GetInfoConcurrencyTest, CallsOnSeveralThreadsGetTheirOwnRecords) {
  transport->SetHandler(Answer);
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      auto fail = [&](const std::string& what) { failures[static_cast<size_t>(t)].push_back(what); };
      for (int call = 0; call < kCalls; ++call) {
        // Entities every thread asks for, and new ones for this call only.
        std::vector<std::string> pids;
        for (int k = 0; k < 5; ++k) pids.push_back("S" + std::to_string((call + k) % 12));
        for (int k = 0; k < 5; ++k)
          pids.push_back("T" + std::to_string(t) + "_" + std::to_string(call) + "_" + std::to_string(k));
        const Form form = call % 3 == 2 ? Form::kList : Form::kVector;
        const Outcome out = getinfo::Call(form, getinfo::Entities(pids));
        if (out.rc != S_OK || out.entities.size() != pids.size() || out.dictionaries.size() != pids.size() + 1) {
          fail("call " + std::to_string(call) + ": rc " + std::to_string(out.rc));
          continue;
        }
        for (size_t i = 0; i < pids.size(); ++i) {
          const QORCfgConfiguredEntityInfo& e = out.entities[i];
          QORListValQORPLMID dictionaries;
          dictionaries.Append(QORPLMID::FromPhysicalId("DSHARED"));
          dictionaries.Append(QORPLMID::FromPhysicalId("D" + pids[i]));
          const bool vector = form == Form::kVector;
          if (e.pid != pids[i] || e.plmid != QORPLMID::FromPhysicalId(pids[i]) || e.dictionaries != dictionaries ||
              e.criteria.Size() != 1 || e.criteria[1] != QORCfgCriterion_Unit ||
              e.xRevisionGraphName != (vector ? "g" + pids[i] : "") ||
              e.xRevisionGraphId != (vector ? QORPLMID::FromPhysicalId("G" + pids[i]) : QORPLMID()))
            fail("call " + std::to_string(call) + ": " + e.toString().Std());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[static_cast<size_t>(t)].empty()) << failures[static_cast<size_t>(t)].front();
  EXPECT_TRUE(trace.Errors().empty());
  EXPECT_EQ(transport->RequestCount(), static_cast<size_t>(kThreads * kCalls));
}
// Threads asking the process-wide table for the same physical ids, each
// from its own hint, while others add new ids past the kept ones (so the
// table grows into further segments under the readers): every thread sees the
// identifier kept first, whichever thread kept it.
TEST(KnownEntitiesConcurrencyTest, ThreadsAgreeOnTheIdentifierKeptFirst) {
  QORCfgNav::KnownEntities known;
  constexpr int kIds = 3000, kThreads = 6;
  std::vector<QORUnicodeString> pids;
  std::vector<QORPLMID> kept;
  for (int i = 0; i < kIds; ++i) {
    pids.emplace_back(("K" + std::to_string(i)).c_str());
    kept.push_back(QORPLMID::FromPhysicalId(pids.back()));
  }
  for (int i = 0; i < kIds / 2; ++i)
    ASSERT_TRUE(known.AddIfAbsent(pids[static_cast<size_t>(i)], kept[static_cast<size_t>(i)]));
  std::vector<int> disagreements(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads offer the kept identifiers, odd ones others; the second
      // half of the ids is kept by whichever thread comes first.
      const bool offerKept = t % 2 == 0;
      for (int round = 0; round < 4; ++round) {
        size_t hint = 0;
        for (int i = 0; i < kIds; ++i) {
          const QORUnicodeString& pid = pids[static_cast<size_t>(i)];
          const QORPLMID offered =
              offerKept ? kept[static_cast<size_t>(i)] : QORPLMID::FromPhysicalId(("T" + std::to_string(t)).c_str());
          const bool isKept = known.AddIfAbsent(pid, QORPidHash(pid.View()), offered, hint);
          if (i < kIds / 2 && isKept != offerKept) ++disagreements[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(disagreements, std::vector<int>(kThreads, 0));
  // Each id of the second half has one kept identifier: offering it again is
  // accepted, offering another is not, with or without a hint.
  for (int i = kIds / 2; i < kIds; ++i) {
    const QORUnicodeString& pid = pids[static_cast<size_t>(i)];
    const bool keptIsOurs = known.AddIfAbsent(pid, kept[static_cast<size_t>(i)]);
    size_t hint = static_cast<size_t>(i);
    EXPECT_EQ(known.AddIfAbsent(pid, QORPidHash(pid.View()), kept[static_cast<size_t>(i)], hint), keptIsOurs);
  }
}
}  // namespace
