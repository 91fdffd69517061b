// GetDictionaries and the configuration records.
#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"

namespace {
// Both arguments go in as raw JSON, without quoting or escaping, so a test can pass a text, a
// boolean or a wrong type. Answer("null", "[]") gives
// {"isConfigured":null,"contexts":{"content":{"results":[]}}}.
std::string Answer(const std::string& isConfigured, const std::string& results) {
  return "{\"isConfigured\":" + isConfigured + ",\"contexts\":{\"content\":{\"results\":" + results + "}}}";
}

class DictionariesTest : public QORPlatformTest {
 protected:
  // A caller's list that already holds one identifier.
  QORListValQORPLMID Prefilled() {
    QORListValQORPLMID list;
    list.Append(Pid("EXISTING"));
    return list;
  }
  QORPLMID entity = Pid("ENT1");
};

TEST_F(DictionariesTest, AppendsResolvedDictionariesAfterTheCallersEntries) {
  // D2 comes before D1 so that a sorted result would show, and the extra member x must not disturb
  // the reading.
  transport->SetDefault(Answer("\"true\"", "[{\"physicalID\":\"D2\"},{\"physicalID\":\"D1\",\"x\":1}]"));
  QORListValQORPLMID list = Prefilled();
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
  ASSERT_EQ(list.Size(), 3);
  // The list counts from 1: index 1 is the caller's own entry, and the two resolved identifiers
  // follow at 2 and 3 in the order of the answer.
  EXPECT_EQ(list[1], Pid("EXISTING"));
  EXPECT_EQ(list[2], Pid("D2"));
  EXPECT_EQ(list[3], Pid("D1"));

  QORWebRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path,
            "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:ENT1"
            "?configurations=1&cfgCtxt=1");
  EXPECT_EQ(request.body, "{\"version\":\"1.3\"}");
  // Two ids, one call: they are resolved as a batch, not one by one.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromUUID), 1);
}

TEST_F(DictionariesTest, OnlyTheTextTrueMeansConfigured) {
  struct Case {
    const char* isConfigured;
    bool configured;
  };
  // Numbers and booleans read as their literal text, so the boolean true
  // counts as configured.
  const Case cases[] = {{"\"true\"", true},  {"true", true},       {"\"false\"", false}, {"\"\"", false},
                        {"\"TRUE\"", false}, {"\" true\"", false}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isConfigured);
    // The results hold one dictionary in every row, so a size of 0 can come from the isConfigured
    // text alone.
    transport->SetDefault(Answer(c.isConfigured, "[{\"physicalID\":\"D1\"}]"));
    QORListValQORPLMID list;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
    EXPECT_EQ(list.Size(), c.configured ? 1 : 0);
  }
}

// Every failure leaves the caller's list untouched and reports its message.
TEST_F(DictionariesTest, FailuresLeaveTheListUntouched) {
  // An unusual code, used both for the injected failures and for the expected result, so a match
  // shows that the code is passed on unchanged and not replaced by a general one.
  const HRESULT kErr = QOR_HR(0x80045678u);
  struct Case {
    const char* name;
    std::string answer;
    HRESULT transportResult;
    QORPlatformOp faultOp;  // Count: none
    const char* message;
    HRESULT rc;
  };
  const QORPlatformOp none = QORPlatformOp::Count;
  const HRESULT kParse = QOR_E_JSON_PARSE, kAbsent = QOR_E_JSON_NOT_FOUND, kType = QOR_E_JSON_TYPE;
  // The rows follow the operation from its first step to its last. Some share a message: a missing
  // "results" and one that is not an array both report "MapGetValue results failed", and the code
  // in the last column, absent or wrong type, tells them apart.
  const std::vector<Case> cases = {
      {"physical id", Answer("\"true\"", "[]"), S_OK, QORPlatformOp::GetPhysicalID, "ERROR: GetPhysicalID failed",
       kErr},
      {"call", "", kErr, none, "ERROR: CallWebService failed", kErr},
      {"not JSON", "{\"isConfigured\":", S_OK, none, "ERROR: parse failed", kParse},
      {"no isConfigured", "{\"contexts\":{}}", S_OK, none, "ERROR: MapGetValue isConfigured failed", kAbsent},
      {"isConfigured null", Answer("null", "[]"), S_OK, none, "ERROR: TryGetString isConfigured failed", kType},
      {"isConfigured object", Answer("{}", "[]"), S_OK, none, "ERROR: TryGetString isConfigured failed", kType},
      {"root not an object", "[1,2]", S_OK, none, "ERROR: MapGetValue isConfigured failed", kType},
      {"no contexts", "{\"isConfigured\":\"true\"}", S_OK, none, "ERROR: MapGetValue content failed", kAbsent},
      {"no content", "{\"isConfigured\":\"true\",\"contexts\":{}}", S_OK, none, "ERROR: MapGetValue content failed",
       kAbsent},
      {"no results", "{\"isConfigured\":\"true\",\"contexts\":{\"content\":{}}}", S_OK, none,
       "ERROR: MapGetValue results failed", kAbsent},
      {"results not an array", Answer("\"true\"", "{\"physicalID\":\"D1\"}"), S_OK, none,
       "ERROR: MapGetValue results failed", kType},
      {"element without physicalID", Answer("\"true\"", "[{\"physicalID\":\"D1\"},{}]"), S_OK, none,
       "ERROR: MapGetValue identifier failed", kAbsent},
      {"element not an object", Answer("\"true\"", "[\"D1\"]"), S_OK, none, "ERROR: MapGetValue identifier failed",
       kType},
      {"physicalID not text", Answer("\"true\"", "[{\"physicalID\":[\"D1\"]}]"), S_OK, none,
       "ERROR: TryGetString failed", kType},
      {"batch resolution", Answer("\"true\"", "[{\"physicalID\":\"D1\"}]"), S_OK, QORPlatformOp::GetPLMIDFromUUID,
       "ERROR: GetPLMIDFromUUID failed", kErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the fault set for the preceding row, so that a row meets its own failure and no other.
    QORPlatformFaults::Reset();
    if (c.faultOp != none) Fail(c.faultOp, kErr);
    transport->SetDefault(c.answer, c.transportResult);
    // The errors are compared as a complete list below, so lines from the preceding row must be
    // gone.
    trace.Clear();
    QORListValQORPLMID list = Prefilled();
    HRESULT rc = QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list);
    EXPECT_EQ(rc, c.rc) << std::hex << rc;
    // In the row "element without physicalID" D1 has been read before the second element fails.
    // The list must still equal a fresh Prefilled(), so nothing may be appended until the whole
    // answer has been read and resolved.
    EXPECT_EQ(list, Prefilled());
    // Comparing with a list of one also fails when the same error is reported a second time.
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.message});
  }
}

TEST_F(DictionariesTest, NullEntityIsRejectedBeforeAnything) {
  QORListValQORPLMID list = Prefilled();
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(QORPLMID_Null, list), E_INVALIDARG);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: no configured entity"});
  // The return code alone would not show when the check ran; zero calls and zero requests show
  // that it comes before the other work.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPhysicalID), 0);
  EXPECT_EQ(transport->RequestCount(), 0u);
  EXPECT_EQ(list, Prefilled());
}

TEST_F(DictionariesTest, EmptyAnswerAndNotConfiguredAppendNothing) {
  // The second answer has no "contexts" at all and still succeeds, so the contexts must not be
  // looked up before isConfigured has been found true. Compare the row "no contexts" above, which
  // fails because its flag is true.
  for (const char* answer : {"", "{\"isConfigured\":\"false\"}"}) {
    SCOPED_TRACE(answer);
    transport->SetDefault(answer);
    QORListValQORPLMID list = Prefilled();
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
    EXPECT_EQ(list, Prefilled());
  }
  // The count covers both rounds of the loop, as nothing resets it in between.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromUUID), 0);
}

TEST_F(DictionariesTest, EmptyResultsStillMakeTheBatchCall) {
  // A configured entity with no dictionaries still goes through the batch call, with zero ids,
  // unlike an entity that is not configured, which makes no such call.
  transport->SetDefault(Answer("\"true\"", "[]"));
  QORListValQORPLMID list;
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromUUID), 1);
}

TEST_F(DictionariesTest, DuplicateAndUnresolvableIds) {
  // The stand-in resolves "GONE" to nothing: it yields the null identifier.
  QORPlatformIdentifiers::SetResolver(
      [](const QORUnicodeString& pid) { return pid == "GONE" ? QORPLMID() : QORPLMID::FromPhysicalId(pid); });
  // The last two checks read ordinary trace lines, so the trace has to be on before the call.
  Trace(true);
  transport->SetDefault(
      Answer("\"true\"", "[{\"physicalID\":\"D1\"},{\"physicalID\":\"GONE\"},{\"physicalID\":\"D1\"}]"));
  QORListValQORPLMID list;
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
  // Three ids give two entries: the second D1 is dropped as a duplicate, while the null identifier
  // that stands for GONE is kept in its place after D1.
  ASSERT_EQ(list.Size(), 2);
  EXPECT_EQ(list[1], Pid("D1"));
  EXPECT_EQ(list[2], QORPLMID_Null);
  // The traced number counts the elements of the answer, before duplicates are dropped, and so
  // differs from the list size of 2.
  EXPECT_TRUE(trace.Has("nbDic = 3"));
  EXPECT_TRUE(trace.Has("plmid = [ QORPLMID_Null ]"));
}

TEST_F(DictionariesTest, TestProviderStillAsksForThePhysicalId) {
  // With the test provider no request goes out and the call succeeds without appending, but the
  // physical id is still fetched first.
  QORCfgInfraServices::SetTSTProvider(true);
  QORListValQORPLMID list = Prefilled();
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), S_OK);
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPhysicalID), 1);
  EXPECT_EQ(transport->RequestCount(), 0u);
  EXPECT_EQ(list, Prefilled());

  // Because that step comes before the provider is considered, its failure must reach the caller
  // even when no request would have been sent.
  Fail(QORPlatformOp::GetPhysicalID, E_FAIL);
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list), E_FAIL);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: GetPhysicalID failed"});
}

TEST_F(DictionariesTest, TraceLinesInOrder) {
  Trace(true);
  transport->SetDefault(Answer("\"true\"", "[{\"physicalID\":\"D1\"}]"));
  QORListValQORPLMID list;
  QORCfgConfiguredEntityWebServices::GetDictionaries(entity, list);
  const std::string path =
      "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:ENT1?configurations=1&cfgCtxt=1";
  std::vector<std::string> expected = {"Set the WebService path",
                                       "in_ConfiguredEntity = [ENT1]",
                                       "build in_json",
                                       "Webservicepath = [" + path + "]",
                                       "in_json = [{\"version\":\"1.3\"}]",
                                       "call the web service",
                                       "We need to retrieve the Json",
                                       "out_json = [" + Answer("\"true\"", "[{\"physicalID\":\"D1\"}]") + "]",
                                       "If the outJson is empty, then return S_OK",
                                       "isConfigured = [true]",
                                       "nbDic = 1",
                                       "pid = [D1]",
                                       "plmid = [D1]",
                                       "rc = S_OK"};
  // The whole sequence is compared, so an added, missing or moved line fails the test; a change to
  // a trace text in the operation has to be made here as well.
  EXPECT_EQ(trace.Ordinary(), expected);
}

TEST(ConfigurationRecords, CopiesAreDeep) {
  QORCfgConfiguredEntityInfo source;
  source.pid = "E1";
  source.plmid = Pid("E1");
  source.dictionaries.Append(Pid("D1"));
  source.dictionaries.Append(Pid("D2"));
  source.criteria.Append(QORCfgCriterion_Unit);
  source.criteria.Append(QORCfgCriterion_Feature);
  source.xRevisionGraphName = "G";

  QORCfgConfiguredEntityInfo copy(source);
  QORCfgConfiguredEntityInfo& mutableSource = source;
  // Overload resolution prefers a copy constructor taking a non-const reference for this argument,
  // if the record has one, so the line above does not cover this form.
  QORCfgConfiguredEntityInfo copy2(mutableSource);  // the non-const copy form
  EXPECT_EQ(copy.dictionaries, source.dictionaries);
  EXPECT_EQ(copy2.criteria, source.criteria);
  // The copy is changed in a list element, in a list length and in a text; storage shared with the
  // source would show in one of the three checks that follow.
  copy.dictionaries[1] = Pid("X");
  copy.criteria.Append(99);
  copy.pid += "x";
  EXPECT_EQ(source.dictionaries[1], Pid("D1"));
  EXPECT_EQ(source.criteria.Size(), 2);
  EXPECT_EQ(source.pid, "E1");

  QORListValQORCfgDictionaryInfo dictionaries;
  QORCfgDictionaryInfo d;
  d.pid = "D1";
  dictionaries.Append(d);
  // Changing d after it was appended must not reach the list, which holds its own copy; the check
  // below still finds D1.
  d.pid = "D2";
  EXPECT_EQ(dictionaries.Size(), 1);
  EXPECT_EQ(dictionaries[1].pid, "D1");
  // With one entry, index 1 is the last valid one, so 2 is just past the end and must throw rather
  // than read on.
  EXPECT_THROW(dictionaries[2], std::out_of_range);

  QORCfgxRevisionGraphInfo graph;
  EXPECT_EQ(graph.plmid, QORPLMID_Null);
  EXPECT_EQ(QORCfgConfiguredEntityInfo().xRevisionGraphId, QORPLMID_Null);
  EXPECT_EQ(source.toString().Std().find('\n'), std::string::npos);
}

TEST(ConfigurationRecords, CriterionCodesAreExact) {
  // The codes are written out as numbers, not taken from the constants, so that a changed constant
  // is caught. They are not one unbroken run: milestone is 26 and feature is 31.
  const std::pair<const char*, int> known[] = {{"productState", 21}, {"manufacturingPlan", 22}, {"unit", 23},
                                               {"globalDate", 24},   {"contextualDate", 25},    {"milestone", 26},
                                               {"feature", 31}};
  for (const auto& k : known) {
    int32_t code = 0;
    EXPECT_TRUE(QORCfgCriterionCodeOf(k.first, code)) << k.first;
    EXPECT_EQ(code, k.second);
  }
  // Near misses of known names, in letter case, a trailing blank or an added digit, and the empty
  // text: the match must be exact.
  for (const char* unknown : {"ProductState", "Unit", "unit ", "", "feature2"}) {
    // A value that is no criterion code, so the check after the call shows that an unknown name
    // leaves the output as it was.
    int32_t code = -7;
    EXPECT_FALSE(QORCfgCriterionCodeOf(unknown, code)) << unknown;
    EXPECT_EQ(code, -7);
  }
}
}  // namespace
