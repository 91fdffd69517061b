// What each operation's outputs hold after a failure, as its public header
// says: left as they were, partly filled, or cleared.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "QORTestSupport.h"

namespace {
// This file expects every once-per-process switch off.
const bool kSwitchesOff = unsetenv("ODT_404_ERROR") == 0 && unsetenv("ODT_USE_CF") == 0;

// A context-information answer for E1 and E2 whose "enabledCriteria" is
// missing: both entity records and the dictionary record are made, none
// resolved yet.
const char kInfoWithoutCriteria[] =
    R"({"contextInfo":[{"modelPID":"D1","contextOf":["E1"]}],"referencesInfo":[{"pid":"E1"},{"pid":"E2"}]})";

class OutputsOnFailureTest : public QORPlatformTest {};

TEST_F(OutputsOnFailureTest, EachOperationLeavesItsOutputsAsItsHeaderSays) {
  // The variables are cleared while the file's constants are initialised, before a test body can
  // make the first call; if either unsetenv failed, the whole table is abandoned here.
  ASSERT_TRUE(kSwitchesOff);
  struct Case {
    const char* name;
    const char* answer;
    QORPlatformOp fault;  // Count: none
    // Runs the operation on outputs holding what a caller left there, and
    // checks the result and the outputs.
    std::function<void()> run;
  };
  // Each lambda builds its own outputs and returns void, which the ASSERT macros need; a failed
  // ASSERT leaves just that lambda, so the later cases still run.
  const std::vector<Case> cases = {
      {"IsUnique: flag left as it was", "", QORPlatformOp::CallWebService,
       [] {
         QORStandInObject object(Pid("E1"));
         // 7 is neither 0 nor 1, so a flag written as true or false on the failure path would
         // show.
         unsigned char flag = 7;
         EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, flag), E_FAIL);
         EXPECT_EQ(flag, 7);
       }},
      {"HasConfigurationRevisions: flag left as it was", "", QORPlatformOp::Count,
       [] {
         unsigned char flag = 7;
         // The null object alone causes this failure, so the case needs no fault and no answer.
         EXPECT_EQ(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(nullptr, flag), E_INVALIDARG);
         EXPECT_EQ(flag, 7);
       }},
      {"GetDictionaries: list left as it was", R"({"isConfigured":"true","contexts":{"content":{"results":[{}]}}})",
       QORPlatformOp::Count,
       [] {
         QORListValQORPLMID out = Ids({"MINE"});
         // The answer parses, but its single result is an empty object, so the failure comes from
         // reading the content, after the call has succeeded.
         EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("E1"), out), QOR_E_JSON_NOT_FOUND);
         EXPECT_EQ(out, Ids({"MINE"}));
       }},
      {"GetInfo, vectors: records made before the stop stay, unresolved", kInfoWithoutCriteria, QORPlatformOp::Count,
       [] {
         std::vector<QORCfgConfiguredEntityInfo> entities(1);
         entities[0].pid = "MINE";
         std::vector<QORCfgDictionaryInfo> dictionaries;
         EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetInfo(Ids({"E1", "E2"}), entities, dictionaries),
                   QOR_E_JSON_NOT_FOUND);
         // New records go behind the caller's: 1 held before plus E1 and E2 makes 3, with "MINE"
         // still at index 0. The size is asserted first because the lines below index into the
         // vector.
         ASSERT_EQ(entities.size(), 3u);
         EXPECT_EQ(entities[0].pid, "MINE");
         EXPECT_EQ(entities[1].pid, "E1");
         EXPECT_EQ(entities[1].plmid, QORPLMID_Null);
         EXPECT_EQ(entities[1].dictionaries.Size(), 0);
         ASSERT_EQ(dictionaries.size(), 1u);
         EXPECT_EQ(dictionaries[0].plmid, QORPLMID_Null);
       }},
      {"GetInfo, lists: records made before the stop stay, unresolved", kInfoWithoutCriteria, QORPlatformOp::Count,
       [] {
         QORListValQORCfgConfiguredEntityInfo entities;
         QORListValQORCfgDictionaryInfo dictionaries;
         EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetInfo(Ids({"E1", "E2"}), entities, dictionaries),
                   QOR_E_JSON_NOT_FOUND);
         ASSERT_EQ(entities.Size(), 2);
         // These lists count from 1, unlike the vectors above, so index 2 is the last of the two
         // records.
         EXPECT_EQ(entities[2].pid, "E2");
         EXPECT_EQ(entities[2].plmid, QORPLMID_Null);
         EXPECT_EQ(dictionaries.Size(), 1);
       }},
      {"InstancesBelongToFrozenEvolution: list emptied", "", QORPlatformOp::CallWebService,
       [] {
         QORListValQORBoolean out;
         // The caller's one entry must go as well, so size 0 rules out both a stale list and a
         // partly filled one.
         out.Append(1);
         EXPECT_EQ(QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(Ids({"I1", "I2"}), out), E_FAIL);
         EXPECT_EQ(out.Size(), 0);
       }},
      {"GetAvailableDomains: pid written, domain members untouched",
       R"({"status":"Failed","availableDomains":[{"physicalID":"F1","effectivitytype":"VARIANT",)"
       R"("configuredChange":"NONE"}]})",
       QORPlatformOp::Count,
       [] {
         std::vector<QORCfgFilterableInfo> records(1);
         records[0].plmid = Pid("F1");
         // Both domain members start non-empty, so a reset would show as well as a value taken
         // from the answer's F1 entry; pid starts unset and is filled despite the failure.
         records[0].domains = {1};
         records[0].hasAvailableDomain = 1;
         EXPECT_EQ(QORCfgFilterableWebServices::GetAvailableDomains(records), E_NOT_INDEXED);
         EXPECT_EQ(records[0].pid, "F1");
         EXPECT_EQ(records[0].domains, std::vector<int32_t>{1});
         EXPECT_EQ(records[0].hasAvailableDomain, 1);
       }},
      {"GetProdConfInfo: set left as it was", R"({"member":[{"id":"M1"}]})", QORPlatformOp::QueryPLMIDByPhysicalId,
       [] {
         QOROmxOSet<QORPLMID> out;
         out.Insert(Pid("MINE"));
         // The injected E_FAIL comes back as S_FALSE, which a SUCCEEDED-style check would accept.
         // M1 was read but never resolved, so the set keeps its one entry.
         EXPECT_EQ(QORCfgGetProductConfigurationWS::GetProdConfInfo("PC", out), S_FALSE);
         ASSERT_EQ(out.Size(), 1);
         EXPECT_EQ(*out.begin(), Pid("MINE"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's fault before the next is set; in the other order the new fault
    // would be lost too.
    QORPlatformFaults::Reset();
    if (c.fault != QORPlatformOp::Count) Fail(c.fault, E_FAIL);
    transport->SetDefault(c.answer);
    c.run();
  }
}
}  // namespace
