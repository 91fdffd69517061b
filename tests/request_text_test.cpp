// A physical id that is not UTF-8 cannot be sent faithfully: every operation
// that writes it into a request body fails with E_INVALIDARG before anything
// is sent, with its two error lines. An answer of bytes that begin no
// character is not an empty answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {

const char kBad[] = "P\xC3";  // cut inside a two-byte sequence

class RequestTextTest : public QORPlatformTest {
 protected:
  void SetUp() override {
    QORPlatformTest::SetUp();
    transport->SetDefault("{}");
  }
  static QORListValQORPLMID Ids() {
    QORListValQORPLMID ids;
    ids.Append(Pid("P1"));
    ids.Append(Pid(kBad));
    return ids;
  }
};

TEST_F(RequestTextTest, BodyWithTextThatIsNotUtf8IsNotSent) {
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    std::function<bool()> outputsAsBefore;
  };
  std::vector<QORCfgConfiguredEntityInfo> entities(1);
  std::vector<QORCfgDictionaryInfo> dictionaries(1);
  QORListValQORCfgConfiguredEntityInfo entityList;
  QORListValQORCfgDictionaryInfo dictionaryList;
  QORListValQORBoolean flags;
  std::vector<QORCfgFilterableInfo> records(2);
  const std::vector<Case> cases = {
      {"GetInfo, vectors", [&] { return QORCfgConfiguredEntityWebServices::GetInfo(Ids(), entities, dictionaries); },
       [&] { return entities.size() == 1 && dictionaries.size() == 1; }},
      {"GetInfo, lists", [&] { return QORCfgConfiguredEntityWebServices::GetInfo(Ids(), entityList, dictionaryList); },
       [&] { return entityList.Size() == 0 && dictionaryList.Size() == 0; }},
      // The flag list is emptied before the request is sent, as on every
      // failure from there on.
      {"InstancesBelongToFrozenEvolution",
       [&] {
         return static_cast<HRESULT>(QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(Ids(), flags));
       },
       [&] { return flags.Size() == 0; }},
      {"GetAvailableDomains",
       [&] {
         records[0].plmid = Pid("P1");
         records[1].plmid = Pid(kBad);
         return static_cast<HRESULT>(QORCfgFilterableWebServices::GetAvailableDomains(records));
       },
       [&] { return records[1].pid == kBad && records[1].domains.empty() && records[1].hasAvailableDomain == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->ClearRequests();
    trace.Clear();
    flags.Append(1);
    EXPECT_EQ(c.call(), E_INVALIDARG);
    EXPECT_EQ(transport->RequestCount(), 0u);
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: build in_json failed"});
    EXPECT_TRUE(c.outputsAsBefore());
  }
}

// Only an answer without a byte is empty (S_OK, outputs untouched); one whose
// bytes all continue a character that never began counts no character, but
// it is not text, and reading it as "nothing to report" would turn a broken
// answer into a success.
TEST_F(RequestTextTest, AnswerOfContinuationBytesIsNotEmpty) {
  struct Case {
    const char* answer;
    HRESULT rc;
    std::vector<std::string> errors;
  };
  const Case cases[] = {{"", S_OK, {}},
                        {"\x80", QOR_E_JSON_PARSE, {"ERROR: parse failed", "ERROR: parse failed"}},
                        {"\x80\xBF\xBF", QOR_E_JSON_PARSE, {"ERROR: parse failed", "ERROR: parse failed"}}};
  QORListValQORPLMID ids;
  ids.Append(Pid("E1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    transport->SetDefault(c.answer);
    ASSERT_EQ(QORUnicodeString(c.answer).GetLengthInChar(), 0);
    trace.Clear();
    QORListValQORPLMID dictionaries;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("E1"), dictionaries), c.rc);
    EXPECT_EQ(dictionaries.Size(), 0);
    std::vector<QORCfgConfiguredEntityInfo> entities;
    std::vector<QORCfgDictionaryInfo> contexts;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetInfo(ids, entities, contexts), c.rc);
    EXPECT_TRUE(entities.empty() && contexts.empty());
    EXPECT_EQ(trace.Errors(), c.errors);
  }
}

}  // namespace
