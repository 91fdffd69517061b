// GetInfo, vector and list forms: request, records, failures, early exits and
// trace lines.
#include <algorithm>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"
#include "getinfo_support.h"

namespace {
using getinfo::Answer;
using getinfo::Call;
using getinfo::Entities;
using getinfo::Form;
using getinfo::Outcome;

// Runs both GetInfo forms against scripted transport answers and checks what is sent, returned,
// traced and counted. A test usually builds an Answer, sets its JSON as the transport's default,
// calls a form through Call and compares the returned containers, mostly as texts. Platform
// failures are injected by operation and by the number of calls to let pass, so those tests depend
// on the exact order of GetInfo's look-ups. State outlives a call in two places: the trace,
// request and fault counters, which loops clear between rounds, and the vector form's process-wide
// map of identifiers, for which some tests need physical ids of their own.
const Form kForms[] = {Form::kVector, Form::kList};
// Both forms post to this one path; they differ in the body and in how much of the answer they
// read.
const char kPath[] = "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";

// The identifier the platform resolves a physical id to in these tests:
// distinct from the input identifiers, so that every identifier in a record
// shows that it came from the batch resolution.
QORPLMID Resolved(const std::string& pid) { return QORPLMID::FromPhysicalId("id:" + pid); }

class GetInfoTest : public QORPlatformTest {
 protected:
  // An empty physical id resolves to the null identifier here. ScalarsAreReadAsText needs this for
  // its reference with an empty "pid", which the list form hands to the resolution like any other.
  void SetUp() override {
    QORPlatformTest::SetUp();
    QORPlatformIdentifiers::SetResolver(
        [](const QORUnicodeString& pid) { return pid.IsEmpty() ? QORPLMID() : Resolved(std::string(pid.View())); });
  }

  // One dictionary D1 of E1, two references, "unit" for E1 and a graph of E1.
  static Answer Small() {
    // Two references fit an input of two entities; with another input size GetInfo stops with
    // "wrong result", which TracingOffWritesOnlyErrorLines uses. E2 is in no list and has no
    // graph. The references keep the default flag "YES", and the edits in
    // FailuresStopWithTheirMessage search for that text, so changing this answer breaks them.
    Answer a;
    a.contexts = {{"D1", {"E1"}}};
    a.references = {{"E1"}, {"E2"}};
    a.criteria = {{"unit", {"E1"}}};
    a.graphs = {{"E1", "G1", "g1"}};
    return a;
  }
  // Records already in the caller's containers.
  static Outcome Prefilled() {
    // The identifiers stay null on purpose: a call that resolved from the start of the container,
    // instead of from its own first record, would fill them and be noticed.
    Outcome o;
    o.entities.resize(1);
    o.entities[0].pid = "CALLER";
    o.dictionaries.resize(1);
    o.dictionaries[0].pid = "CALLERDICT";
    return o;
  }
};

QORCfgConfiguredEntityInfo Entity(const std::string& pid, std::vector<std::string> dictionaries,
                                  std::vector<int32_t> criteria) {
  // Dictionaries and criteria are appended in the order given, and that order is part of the
  // comparison. The cross-revision fields stay as constructed, so tests of the vector form set
  // them afterwards.
  QORCfgConfiguredEntityInfo r;
  r.pid = pid;
  r.plmid = Resolved(pid);
  for (const std::string& d : dictionaries) r.dictionaries.Append(Resolved(d));
  for (int32_t c : criteria) r.criteria.Append(c);
  return r;
}

TEST_F(GetInfoTest, RequestOfEachForm) {
  // E1 is given twice because "pidList" must keep duplicates and order: the answer is later
  // matched to the input by count.
  const QORListValQORPLMID in = Entities({"E1", "E2", "E1"});
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    transport->ClearRequests();
    // The outcome is dropped, since only the request that went out matters here.
    Call(form, in);
    const QORWebRequest request = OnlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kPath);
    // The vector form asks for version 1.2 and adds "xRevisionContent"; the list form stays at 1.0
    // without that key, in line with its not reading the cross-revision part.
    if (form == Form::kVector) {
      EXPECT_EQ(request.body,
                "{\"version\":\"1.2\",\"pidList\":[\"E1\",\"E2\",\"E1\"],\"cfgCtxt\":\"YES\",\"enabledCriteria\":"
                "\"YES\",\"xRevisionContent\":\"YES\"}");
    } else {
      EXPECT_EQ(request.body,
                "{\"version\":\"1.0\",\"pidList\":[\"E1\",\"E2\",\"E1\"],\"cfgCtxt\":\"YES\",\"enabledCriteria\":"
                "\"YES\"}");
    }
  }
}

// The same answer through both forms: the same dictionary records and the
// same identifiers, dictionaries and criteria; only the vector form reads the
// cross-revision part.
TEST_F(GetInfoTest, BothFormsFillTheSameRecords) {
  // The attributes are registered under the resolved id "id:D1", not "D1". The names therefore
  // reach the record only if the attribute look-up uses the identifier that came out of the
  // resolution.
  QORCfgModelServices::SetAttribute("id:D1", A_name, "Dictionary one");
  QORCfgModelServices::SetAttribute("id:D1", A_MarketingName, "Model One");
  Answer a;
  // X is no input entity; E2 listed twice in D2 counts once.
  a.contexts = {{"D1", {"E1", "E2"}}, {"D2", {"E2", "X", "E2"}}, {"D3", {}}};
  a.references = {{"E1", "\"YES\""}, {"E2", "\"NO\""}, {"E3", "\"YES\""}};
  // E1 is listed twice under "unit" but gets the code once. "Unit" differs in case and has no
  // code, so it adds nothing to E1.
  a.criteria = {{"unit", {"E1", "E2", "E1"}}, {"Unit", {"E1"}}, {"feature", {"E2"}}, {"milestone", {}}};
  a.graphs = {{"E1", "G1", "graph one"}, {"E3", "G3", "graph three"}};
  transport->SetDefault(a.Json());
  const QORListValQORPLMID in = Entities({"E1", "E2", "E3"});

  const Outcome vector = Call(Form::kVector, in);
  ASSERT_EQ(vector.rc, S_OK);
  // E2 is in the lists of D1 and D2 and under "unit" (23) and "feature" (31). E3 is in no list,
  // yet it keeps its record and its graph.
  std::vector<QORCfgConfiguredEntityInfo> expected = {Entity("E1", {"D1"}, {QORCfgCriterion_Unit}),
                                                      Entity("E2", {"D1", "D2"}, {23, 31}), Entity("E3", {}, {})};
  expected[0].hasXRevisionGraph = 1;
  expected[0].xRevisionGraphName = "graph one";
  expected[0].xRevisionGraphId = Resolved("G1");
  expected[2].hasXRevisionGraph = 1;
  expected[2].xRevisionGraphName = "graph three";
  expected[2].xRevisionGraphId = Resolved("G3");
  EXPECT_EQ(getinfo::Texts(vector.entities), getinfo::Texts(expected));
  // D3 has no entity at all and still gives a record: there is one per context, used or not.
  ASSERT_EQ(vector.dictionaries.size(), 3u);
  EXPECT_EQ(vector.dictionaries[0].pid, "D1");
  EXPECT_EQ(vector.dictionaries[0].plmid, Resolved("D1"));
  EXPECT_EQ(vector.dictionaries[0].name, "Dictionary one");
  EXPECT_EQ(vector.dictionaries[0].marketingName, "Model One");
  EXPECT_EQ(vector.dictionaries[2].plmid, Resolved("D3"));
  // The physical ids are resolved in a single batch call for the whole operation. The later
  // look-ups of single ids go through GetPLMIDFromPid and are counted separately.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromUUID), 1);

  const Outcome list = Call(Form::kList, in);
  ASSERT_EQ(list.rc, S_OK);
  // The expected records are reused with only the graph fields put back to their constructed
  // values, so any other difference between the two forms shows up.
  for (auto& e : expected) {
    e.hasXRevisionGraph = 0;
    e.xRevisionGraphName = QORUnicodeString();
    e.xRevisionGraphId = QORPLMID();
  }
  EXPECT_EQ(getinfo::Texts(list.entities), getinfo::Texts(expected));
  EXPECT_EQ(getinfo::Texts(list.dictionaries), getinfo::Texts(vector.dictionaries));
}

// A reference without "hasXRevisionGraph" still gets its identifier,
// dictionaries and criteria; its flag stays as constructed.
TEST_F(GetInfoTest, ReferenceWithoutFlagKeepsItsContext) {
  Answer a = Small();
  a.references[1].flag.clear();
  // Small lists only E1. With E2 added to both lists, its record must end up with D1 and code 23,
  // which would be lost if a missing flag cut short the handling of the reference.
  a.contexts[0].of.push_back("E2");
  a.criteria[0].activatedFor.push_back("E2");
  transport->SetDefault(a.Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    const Outcome out = Call(form, Entities({"E1", "E2"}));
    ASSERT_EQ(out.rc, S_OK);
    ASSERT_EQ(out.entities.size(), 2u);
    EXPECT_EQ(getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{out.entities[1]}),
              getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{Entity("E2", {"D1"}, {23})}));
  }
}

TEST_F(GetInfoTest, OnlyYesAndNoSetTheFlag) {
  struct Case {
    const char* json;
    const char* traced;
    QORBoolean flag;
  };
  // The comparison is exact and case-sensitive, and a JSON boolean or number is first turned into
  // its text. So "yes", true and 1 are accepted without an error but leave the flag at 0.
  const Case cases[] = {{"\"YES\"", "YES", 1}, {"\"NO\"", "NO", 0}, {"\"yes\"", "yes", 0},
                        {"\"\"", "", 0},       {"true", "true", 0}, {"1", "1", 0}};
  // The flag line is an ordinary trace line, which is written only while tracing is on.
  Trace(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Answer a = Small();
    a.references[0].flag = c.json;
    transport->SetDefault(a.Json());
    trace.Clear();
    const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
    ASSERT_EQ(out.rc, S_OK);
    EXPECT_EQ(out.entities[0].hasXRevisionGraph, c.flag);
    // The traced text is the one read from the answer, shown also when it does not set the flag.
    EXPECT_TRUE(trace.Has(std::string("hasXRevisionGraph = [") + c.traced + "]"));
  }
}

TEST_F(GetInfoTest, EarlyExitsLeaveTheOutputsUntouched) {
  struct Case {
    const char* name;
    std::vector<std::string> entities;
    bool testProvider;
    const char* answer;
    HRESULT rc;
    size_t requests;
  };
  // The second row fixes the order of the checks: empty input is tested before the test provider,
  // so the result is S_FALSE and not S_OK. Only the last row gets as far as sending a request.
  const Case cases[] = {{"empty input", {}, false, "{}", S_FALSE, 0},
                        {"empty input under a test provider", {}, true, "{}", S_FALSE, 0},
                        {"test provider", {"E1"}, true, "{}", S_OK, 0},
                        {"empty answer", {"E1"}, false, "", S_OK, 1}};
  Trace(true);
  for (Form form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(getinfo::Name(form)) + ": " + c.name);
      // Clears the call counts of the previous case, so the counts checked below belong to this
      // call alone.
      QORPlatformFaults::Reset();
      QORCfgInfraServices::SetTSTProvider(c.testProvider);
      transport->ClearRequests();
      transport->SetDefault(c.answer);
      trace.Clear();
      const Outcome out = Call(form, Entities(c.entities), Prefilled());
      EXPECT_EQ(out.rc, c.rc);
      EXPECT_EQ(transport->RequestCount(), c.requests);
      EXPECT_EQ(getinfo::Texts(out.entities), getinfo::Texts(Prefilled().entities));
      EXPECT_EQ(getinfo::Texts(out.dictionaries), getinfo::Texts(Prefilled().dictionaries));
      EXPECT_TRUE(trace.Errors().empty());
      EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromUUID), 0);
      // The count is traced before either early exit, so it is present even for an empty input.
      EXPECT_TRUE(trace.Has("nbEnt = " + std::to_string(c.entities.size())));
      EXPECT_EQ(trace.Has("no configured entity"), c.entities.empty());
      EXPECT_EQ(trace.Has("Disable web service call as it's a TST provider ODT"),
                c.testProvider && !c.entities.empty());
      // Under a test provider the call leaves before it asks for any physical id, that is, before
      // the request body is built.
      if (c.testProvider) {
        EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPhysicalID), 0);
      }
    }
  }
}

// A failure stops the call with its message and code; what was appended
// before it stays.
TEST_F(GetInfoTest, FailuresStopWithTheirMessage) {
  // An injected code must come back unchanged, so it is one that can be told apart from the JSON
  // errors and E_FAIL expected in the other cases.
  const HRESULT kErr = QOR_HR(0x80045678u);
  const QORPlatformOp none = QORPlatformOp::Count;
  const HRESULT kParse = QOR_E_JSON_PARSE, kAbsent = QOR_E_JSON_NOT_FOUND, kType = QOR_E_JSON_TYPE;
  const std::string base = Small().Json();
  // Replaces the first occurrence only. A text that is not found is reported as a failure, because
  // the case would otherwise run on an unchanged answer and test nothing.
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto with = [&](const std::string& from, const std::string& to) { return edit(base, from, to); };
  // D0 first, then D1.
  const std::string twoContexts = with("\"contextInfo\":[", "\"contextInfo\":[{\"modelPID\":\"D0\",\"contextOf\":[]},");
  // The two counts are the records this call appended before it stopped, without the caller's. A
  // fault is set on one platform operation and strikes after `skip` calls of it have passed.
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
    HRESULT rc;
    size_t dictionaries, entities;
    bool vectorOnly = false;
    QORPlatformOp fault = QORPlatformOp::Count;
    int skip = 0;
    HRESULT transportResult = S_OK;
  };
  // The counts follow the reading order: contexts, references, criteria, graphs, then the
  // resolutions. A dictionary record is appended once its "modelPID" is read, so a missing
  // "contextOf" leaves 1 and a missing "modelPID" leaves 0. An entity record is appended after its
  // "pid" and, in the vector form, its flag: a bad flag on E2 leaves only E1, count 1. From
  // "enabledCriteria" on, both references are in, count 2. The look-ups of single ids run D1, E1,
  // then D1 for E1, which gives the skips 0, 1 and 2.
  const std::vector<Case> cases = {
      {"physical id", base, "ERROR: GetPhysicalID failed", kErr, 0, 0, false, QORPlatformOp::GetPhysicalID},
      {"call", base, "ERROR: CallWebService failed", kErr, 0, 0, false, none, 0, kErr},
      {"not JSON", "{\"contextInfo\":[", "ERROR: parse failed", kParse, 0, 0},
      {"no contextInfo", "{\"referencesInfo\":[]}", "ERROR: MapGetValue contextInfo failed", kAbsent, 0, 0},
      {"root not an object", "[]", "ERROR: MapGetValue contextInfo failed", kType, 0, 0},
      {"contextInfo not an array", with("[{\"modelPID\":\"D1\",\"contextOf\":[\"E1\"]}]", "{\"modelPID\":\"D1\"}"),
       "ERROR: MapGetValue contextInfo failed", kType, 0, 0},
      {"no modelPID", with("\"modelPID\":\"D1\",", ""), "ERROR: MapGetValue modelPID failed", kAbsent, 0, 0},
      {"second context without modelPID", edit(twoContexts, "\"modelPID\":\"D1\",", ""),
       "ERROR: MapGetValue modelPID failed", kAbsent, 1, 0},
      {"second context without contextOf", edit(twoContexts, ",\"contextOf\":[\"E1\"]", ""),
       "ERROR: MapGetValue contextOf failed", kAbsent, 2, 0},
      {"modelPID null", with("\"D1\"", "null"), "ERROR: TryGetString failed", kType, 0, 0},
      {"context not an object", with("{\"modelPID\":\"D1\",\"contextOf\":[\"E1\"]}", "\"D1\""),
       "ERROR: MapGetValue modelPID failed", kType, 0, 0},
      {"no contextOf", with(",\"contextOf\":[\"E1\"]", ""), "ERROR: MapGetValue contextOf failed", kAbsent, 1, 0},
      {"contextOf a text", with("\"contextOf\":[\"E1\"]", "\"contextOf\":\"E1\""),
       "ERROR: MapGetValue contextOf failed", kType, 1, 0},
      {"contextOf element an object", with("\"contextOf\":[\"E1\"]", "\"contextOf\":[{}]"),
       "ERROR: TryGetString failed", kType, 1, 0},
      {"no referencesInfo", with("\"referencesInfo\"", "\"references\""), "ERROR: MapGetValue referencesInfo failed",
       kAbsent, 1, 0},
      {"referencesInfo an object", with("\"referencesInfo\":[", "\"referencesInfo\":{},\"unused\":["),
       "ERROR: wrong result", E_FAIL, 1, 0},
      {"referencesInfo a text", with("\"referencesInfo\":[", "\"referencesInfo\":\"x\",\"unused\":["),
       "ERROR: wrong result", E_FAIL, 1, 0},
      {"one reference more", with("{\"pid\":\"E2\"", "{\"pid\":\"E3\"},{\"pid\":\"E2\""), "ERROR: wrong result", E_FAIL,
       1, 0},
      {"one reference fewer", with(",{\"pid\":\"E2\",\"hasXRevisionGraph\":\"YES\"}", ""), "ERROR: wrong result",
       E_FAIL, 1, 0},
      {"no pid", with("{\"pid\":\"E2\",", "{"), "ERROR: MapGetValue pid failed", kAbsent, 1, 1},
      {"pid an array", with("\"pid\":\"E2\"", "\"pid\":[\"E2\"]"), "ERROR: TryGetString failed", kType, 1, 1},
      {"flag an object", with("\"hasXRevisionGraph\":\"YES\"}]", "\"hasXRevisionGraph\":{}}]"),
       "ERROR: TryGetString failed", kType, 1, 1, true},
      {"no enabledCriteria", with("\"enabledCriteria\"", "\"criteria\""), "ERROR: MapGetValue enabledCriteria failed",
       kAbsent, 1, 2},
      {"no criteriaName", with("\"criteriaName\":\"unit\",", ""), "ERROR: MapGetValue criteriaName failed", kAbsent, 1,
       2},
      {"no activatedFor", with(",\"activatedFor\":[\"E1\"]", ""), "ERROR: MapGetValue activatedFor failed", kAbsent, 1,
       2},
      {"activatedFor element null", with("\"activatedFor\":[\"E1\"]", "\"activatedFor\":[null]"),
       "ERROR: TryGetString failed", kType, 1, 2},
      {"no referencePID", with("\"referencePID\":\"E1\",", ""), "ERROR: MapGetValue referencePID failed", kAbsent, 1, 2,
       true},
      {"referencePID of no input entity", with("\"referencePID\":\"E1\"", "\"referencePID\":\"NOPE\""),
       "ERROR: ref not found in the list", E_FAIL, 1, 2, true},
      {"no xRevisionGraph", with(",\"xRevisionGraph\":{\"physicalid\":\"G1\",\"name\":\"g1\"}", ""),
       "ERROR: MapGetValue xRevisionGraph failed", kAbsent, 1, 2, true},
      {"xRevisionGraph a text", with("{\"physicalid\":\"G1\",\"name\":\"g1\"}", "\"G1\""),
       "ERROR: MapGetValue physicalid failed", kType, 1, 2, true},
      {"no physicalid", with("\"physicalid\":\"G1\",", ""), "ERROR: MapGetValue physicalid failed", kAbsent, 1, 2,
       true},
      {"no name", with(",\"name\":\"g1\"", ""), "ERROR: MapGetValue name failed", kAbsent, 1, 2, true},
      {"batch resolution", base, "ERROR: GetPLMIDFromUUID failed", kErr, 1, 2, false, QORPlatformOp::GetPLMIDFromUUID},
      {"dictionary resolution", base, "ERROR: GetPLMIDFromPid failed", kErr, 1, 2, false,
       QORPlatformOp::GetPLMIDFromPid},
      {"entity resolution", base, "ERROR: GetPLMIDFromPid failed", kErr, 1, 2, false, QORPlatformOp::GetPLMIDFromPid,
       1},
      {"dictionary of an entity", base, "ERROR: GetPLMIDFromPid failed", kErr, 1, 2, false,
       QORPlatformOp::GetPLMIDFromPid, 2},
      {"attributes", base, "ERROR: GetAttributes failed", kErr, 1, 2, false, QORPlatformOp::GetAttributes},
  };
  for (Form form : kForms) {
    for (const Case& c : cases) {
      // The list form does not read these parts, so the same answers would succeed there.
      if (c.vectorOnly && form == Form::kList) continue;
      SCOPED_TRACE(std::string(getinfo::Name(form)) + ": " + c.name);
      // The reset comes before Fail; after it, it would remove the fault just set. Without it, a
      // fault or count left by the previous case would make this one stop elsewhere.
      QORPlatformFaults::Reset();
      if (c.fault != none) Fail(c.fault, kErr, c.skip);
      transport->SetDefault(c.answer, c.transportResult);
      trace.Clear();
      const Outcome out = Call(form, Entities({"E1", "E2"}), Prefilled());
      EXPECT_EQ(out.rc, c.rc) << std::hex << out.rc;
      // Exactly one error line is expected: the step that failed writes it and no outer step adds
      // its own.
      EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.message});
      // The caller's records first, then what was appended before the stop.
      ASSERT_EQ(out.dictionaries.size(), 1 + c.dictionaries);
      ASSERT_EQ(out.entities.size(), 1 + c.entities);
      EXPECT_EQ(out.entities[0].pid, "CALLER");
      EXPECT_EQ(out.dictionaries[0].pid, "CALLERDICT");
      // Still null after the resolution cases too, which shows that resolving starts at this
      // call's own records.
      EXPECT_EQ(out.dictionaries[0].plmid, QORPLMID_Null);
      // Entity identifiers are filled after the batch, the dictionaries and the attributes. Only
      // with a skip of 2 has E1's own look-up already succeeded, so that its identifier is set
      // when D1 for E1 fails.
      if (c.entities > 0 && c.skip < 2) {
        EXPECT_EQ(out.entities[1].plmid, QORPLMID_Null);
      }
    }
  }
}

// On success the result is that of the last resolution: here the last
// GetPLMIDFromPid (the graph's in the vector form, E2's in the list form)
// answers S_FALSE.
// The last entity's own resolution (D1, E1, D1 for E1, then E2) answering
// S_FALSE is the result; the vector form's graph look-up after it is not
// counted.
TEST_F(GetInfoTest, SuccessGivesTheResultOfTheLastResolution) {
  transport->SetDefault(Small().Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    QORPlatformFaults::Reset();
    // S_FALSE counts as success, so the call goes on instead of stopping with an error line.
    Fail(QORPlatformOp::GetPLMIDFromPid, S_FALSE, 3, 1);
    const Outcome out = Call(form, Entities({"E1", "E2"}));
    EXPECT_EQ(out.rc, S_FALSE);
    // Small takes four look-ups in either form, and G1 is the vector form's fifth. A look-up added
    // or removed before these shifts the skip counts used here, in the failure cases and in the
    // graph test below.
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromPid), form == Form::kVector ? 5 : 4);
    EXPECT_EQ(out.entities[0].plmid, Resolved("E1"));
    EXPECT_TRUE(trace.Errors().empty());
  }
}

// A graph whose physical id does not resolve leaves the entity's
// `xRevisionGraphId` empty and the call as it would be without graphs: the
// same result, every entity filled, no error line.
TEST_F(GetInfoTest, UnresolvedGraphChangesNothingElse) {
  struct Case {
    const char* name;
    HRESULT graphLookup;
  };
  const Case cases[] = {{"no map entry", QOR_E_PLMID_NOT_FOUND}, {"look-up fails", E_FAIL}};
  transport->SetDefault(Small().Json());
  Trace(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QORPlatformFaults::Reset();
    trace.Clear();
    // Four look-ups pass and the fifth, the one for G1, fails; the failure holds for that single
    // call.
    Fail(QORPlatformOp::GetPLMIDFromPid, c.graphLookup, 4, 1);
    const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
    EXPECT_EQ(out.rc, S_OK);
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromPid), 5);
    ASSERT_EQ(out.entities.size(), 2u);
    EXPECT_EQ(out.entities[0].plmid, Resolved("E1"));
    EXPECT_EQ(out.entities[0].dictionaries.Size(), 1);
    EXPECT_EQ(out.entities[1].plmid, Resolved("E2"));
    // The name comes straight from the answer and is kept, although the identifier next to it
    // could not be resolved.
    EXPECT_EQ(out.entities[0].xRevisionGraphName, "g1");
    EXPECT_EQ(out.entities[0].xRevisionGraphId, QORPLMID_Null);
    EXPECT_TRUE(trace.Errors().empty());
    // The unresolved graph is reported by its physical id in an ordinary line, so it is visible
    // only while tracing is on.
    EXPECT_TRUE(trace.Has("xRevisionGraph not resolved = [G1]"));
    EXPECT_TRUE(trace.Has("rc = S_OK"));
  }
}

// The graph goes to the first input position of the identifier the process
// keeps for its "referencePID", also when an input's physical id came back
// without text: here input 1 (E1, its physical id empty) is that position,
// not input 2 (E1 again, physical id E1).
TEST_F(GetInfoTest, GraphGoesToTheFirstPositionOfTheKeptIdentifier) {
  QORListValQORPLMID first;
  first.Append(Pid("E1"));
  // No contexts, criteria or graphs, but one reference: the number of references must equal the
  // number of input entities for the call to succeed.
  transport->SetDefault(Answer{{}, {{"E1"}}, {}, {}, false}.Json());
  ASSERT_EQ(Call(Form::kVector, first).rc, S_OK);  // E1 is kept for E1

  Answer a;
  a.references = {{"E1"}, {"E1"}};
  a.graphs = {{"E1", "G1", "g1"}};
  transport->SetDefault(a.Json());
  transport->ClearRequests();
  // Only the first of the two GetPhysicalID calls is affected. S_FALSE is no failure, so the call
  // continues with an empty text for input 1.
  Fail(QORPlatformOp::GetPhysicalID, S_FALSE, 0, 1);
  const Outcome out = Call(Form::kVector, Entities({"E1", "E1"}));
  // Confirms the set-up before the result is judged: input 1 really went out without a physical
  // id.
  EXPECT_NE(OnlyRequest().body.find("\"pidList\":[\"\",\"E1\"]"), std::string::npos) << OnlyRequest().body;
  ASSERT_EQ(out.rc, S_OK);
  ASSERT_EQ(out.entities.size(), 2u);
  // "E1" leads to the kept identifier, and the input is searched for that identifier, not for the
  // text. Both inputs carry it, so position 1 wins even though its physical id is empty.
  EXPECT_EQ(out.entities[0].xRevisionGraphName, "g1");
  EXPECT_EQ(out.entities[1].xRevisionGraphName, "");
}

// When every reference has an empty "pid" (its record is left as it is) and
// there is no graph, the last resolution call is an earlier one, and its
// positive result is the operation's.
TEST_F(GetInfoTest, PositiveResultOfAnEarlierResolutionIsKept) {
  struct Case {
    const char* name;
    bool withContext;
    QORPlatformOp last;
  };
  // With a context, D1 is looked up once and its attributes are read after that. Without one the
  // vector form reads no attributes, so the batch resolution is the last call.
  const Case cases[] = {{"attributes last", true, QORPlatformOp::GetAttributes},
                        {"batch resolution last", false, QORPlatformOp::GetPLMIDFromUUID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    if (c.withContext) a.contexts = {{"D1", {"E1"}}};
    a.references = {{""}, {""}};
    a.withGraphs = false;
    transport->SetDefault(a.Json());
    QORPlatformFaults::Reset();
    // 2 is a success code other than S_OK and S_FALSE, so finding it in the result shows which
    // call it came from.
    Fail(c.last, 2);
    const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
    EXPECT_EQ(out.rc, 2);
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMIDFromPid), c.withContext ? 1 : 0);
    EXPECT_TRUE(trace.Errors().empty());
  }
}

// The list form neither reads "hasXRevisionGraph" nor "xRevisionContent".
TEST_F(GetInfoTest, ListFormIgnoresTheCrossRevisionPart) {
  Answer a = Small();
  // In the vector form either change would stop the call: an object as flag is a type error, and a
  // graph of no input entity gives "ref not found in the list".
  a.references[0].flag = "{}";
  a.graphs = {{"NOT_AN_INPUT", "G1", "g1"}};
  transport->SetDefault(a.Json());
  const Outcome out = Call(Form::kList, Entities({"E1", "E2"}));
  EXPECT_EQ(out.rc, S_OK);
  EXPECT_EQ(getinfo::Texts(out.entities),
            getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{Entity("E1", {"D1"}, {23}), Entity("E2", {}, {})}));
  EXPECT_TRUE(trace.Errors().empty());
}

// A missing "xRevisionContent" is skipped without a count line; one that is
// there but is no array is counted as such a value counts (-1) and has no
// element.
TEST_F(GetInfoTest, WithoutCrossRevisionContentNoRecordHasAGraph) {
  Trace(true);
  struct Case {
    const char* content;
    const char* countLine;  // null: none
  };
  const Case cases[] = {{"", nullptr},
                        {",\"xRevisionContent\":\"none\"", "nbGraphs = -1"},
                        {",\"xRevisionContent\":{}", "nbGraphs = -1"},
                        {",\"xRevisionContent\":[]", "nbGraphs = 0"}};
  for (const Case& c : cases) {
    const char* content = c.content;
    SCOPED_TRACE(content);
    Answer a = Small();
    // Leaves the key out of the JSON although Small has a graph, so that each case can put in its
    // own version or none.
    a.withGraphs = false;
    std::string json = a.Json();
    // Inserts just before the closing brace of the root object, which is why each content starts
    // with a comma.
    json.insert(json.size() - 1, content);
    transport->SetDefault(json);
    trace.Clear();
    const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
    EXPECT_EQ(out.rc, S_OK);
    for (const auto& e : out.entities) {
      EXPECT_TRUE(e.xRevisionGraphName.IsEmpty());
      EXPECT_EQ(e.xRevisionGraphId, QORPLMID_Null);
    }
    EXPECT_EQ(out.entities[0].plmid, Resolved("E1"));
    std::vector<std::string> counts;
    // Collecting the lines that begin with "nbGraphs" checks their number as well as their text: a
    // second count line would fail the test as surely as a missing one.
    for (const std::string& line : trace.Ordinary())
      if (line.rfind("nbGraphs", 0) == 0) counts.push_back(line);
    EXPECT_EQ(counts, c.countLine ? std::vector<std::string>{c.countLine} : std::vector<std::string>{});
  }
}

// Two graphs for one entity: the last one holds, name and identifier alike.
TEST_F(GetInfoTest, LastGraphOfAnEntityHolds) {
  Answer a = Small();
  // E2's graph stands between the two of E1, so the call also has to come back to an entity it has
  // already passed.
  a.graphs = {{"E1", "G1", "g1"}, {"E2", "G2", "g2"}, {"E1", "G3", "g3"}};
  transport->SetDefault(a.Json());
  const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
  ASSERT_EQ(out.rc, S_OK);
  EXPECT_EQ(out.entities[0].xRevisionGraphName, "g3");
  EXPECT_EQ(out.entities[0].xRevisionGraphId, Resolved("G3"));
  EXPECT_EQ(out.entities[1].xRevisionGraphName, "g2");
  EXPECT_EQ(out.entities[1].xRevisionGraphId, Resolved("G2"));
}

TEST_F(GetInfoTest, DictionaryNamedInTwoContexts) {
  Answer a = Small();
  // Contexts are not merged by dictionary: D1 is named in the first and third and gives two
  // records, three in all.
  a.contexts = {{"D1", {"E1"}}, {"D2", {"E2"}}, {"D1", {"E1", "E2"}}};
  transport->SetDefault(a.Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    const Outcome out = Call(form, Entities({"E1", "E2"}));
    ASSERT_EQ(out.rc, S_OK);
    ASSERT_EQ(out.dictionaries.size(), 3u);
    EXPECT_EQ(out.dictionaries[2].pid, "D1");
    EXPECT_EQ(out.dictionaries[2].plmid, Resolved("D1"));
    // E1 is in both contexts of D1, so D1 is appended twice. E2 gets D2 and then D1, following the
    // contexts.
    EXPECT_EQ(out.entities[0].dictionaries, Entity("E1", {"D1", "D1"}, {}).dictionaries);
    EXPECT_EQ(out.entities[1].dictionaries, Entity("E2", {"D2", "D1"}, {}).dictionaries);
  }
}

TEST_F(GetInfoTest, CriterionCodesInTheOrderOfTheAnswer) {
  Trace(true);
  Answer a = Small();
  a.criteria = {{"feature", {"E1"}}, {"someCriterion", {"E1", "E2"}}, {"unit", {"E2", "E1"}}};
  transport->SetDefault(a.Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    trace.Clear();
    const Outcome out = Call(form, Entities({"E1", "E2"}));
    ASSERT_EQ(out.rc, S_OK);
    // The codes follow the order of the criteria in the answer, 31 before 23, and not their
    // numeric order.
    EXPECT_EQ(out.entities[0].criteria, Entity("E1", {}, {31, 23}).criteria);
    EXPECT_EQ(out.entities[1].criteria, Entity("E2", {}, {23}).criteria);
    // The criterion without a code is still shown for each entity it is activated for.
    const std::vector<std::string> lines = trace.Ordinary();
    // One line comes from reading the criterion and one from each of E1 and E2 when the criteria
    // are assigned, which makes three.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "criteria = [someCriterion]"), 3);
  }
}

TEST_F(GetInfoTest, AttributesWithoutContextsOnlyInTheListForm) {
  Answer a = Small();
  // With no context there is no dictionary to describe. The vector form then skips GetAttributes,
  // while the list form still calls it once.
  a.contexts.clear();
  transport->SetDefault(a.Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    // The counters are cleared for each form; otherwise the calls of one would be added to those
    // of the other.
    QORPlatformFaults::Reset();
    const Outcome out = Call(form, Entities({"E1", "E2"}));
    EXPECT_EQ(out.rc, S_OK);
    EXPECT_TRUE(out.dictionaries.empty());
    EXPECT_EQ(out.entities[0].plmid, Resolved("E1"));
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetAttributes), form == Form::kList ? 1 : 0);
  }
}

// Records already in the containers are neither read nor changed: the graph
// and the dictionaries of this call go to this call's records.
TEST_F(GetInfoTest, CallersRecordsStayAsTheyAre) {
  transport->SetDefault(Small().Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    const Outcome out = Call(form, Entities({"E1", "E2"}), Prefilled());
    ASSERT_EQ(out.rc, S_OK);
    ASSERT_EQ(out.entities.size(), 3u);
    ASSERT_EQ(out.dictionaries.size(), 2u);
    EXPECT_EQ(getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{out.entities[0]}),
              getinfo::Texts(Prefilled().entities));
    EXPECT_EQ(out.dictionaries[0].plmid, QORPLMID_Null);
    // Index 0 holds the caller's record, so input position 1 is entities[1] here. Positions within
    // the call have to be offset by the number of records that were there before.
    EXPECT_EQ(out.entities[1].dictionaries, Entity("E1", {"D1"}, {}).dictionaries);
    EXPECT_EQ(out.entities[1].xRevisionGraphName, form == Form::kVector ? "g1" : "");
  }
}

// The entity of a graph is found through the process-wide map, which keeps
// the first identifier given for a physical id, also from a failed call.
TEST_F(GetInfoTest, NullIdentifierAtPosition2Of3) {
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    // The form's name is part of the id because the map lasts as long as the process: with one
    // shared id, the identifier kept in the first round would decide the second.
    const std::string first = std::string("NULL2OF3_") + getinfo::Name(form);
    QORListValQORPLMID in;
    in.Append(QORPLMID::FromPhysicalId(first));
    in.Append(QORPLMID_Null);
    in.Append(QORPLMID::FromPhysicalId("E3"));
    QORPlatformFaults::Reset();
    transport->ClearRequests();
    trace.Clear();
    const Outcome out = Call(form, in, Prefilled());
    EXPECT_EQ(out.rc, E_INVALIDARG);
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: configured entity is null"});
    EXPECT_EQ(transport->RequestCount(), 0u);
    // Only input 1 was asked for its physical id; the null at position 2 stops the call before
    // input 3 and before any request.
    EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPhysicalID), 1);
    EXPECT_EQ(out.entities.size(), 1u);

    // Another identifier with the same physical id, not yet saved on the
    // server: the map still names the first one, which is not in this input.
    Answer a;
    a.references = {{first}};
    a.graphs = {{first, "G", "g"}};
    transport->SetDefault(a.Json());
    QORListValQORPLMID other;
    other.Append(QORPLMID::Make(first, 1, false));
    const Outcome again = Call(Form::kVector, other);
    // After the failed vector call the map names the first identifier, which this input lacks, so
    // the graph finds no entity and the result is E_FAIL. The failed list call kept nothing, so
    // `other` is itself the first one kept and is found.
    EXPECT_EQ(again.rc, form == Form::kVector ? E_FAIL : S_OK);
  }
}

// A graph goes to the first input entity whose identifier is the one kept
// for its physical id, not to the first entity with that physical id.
TEST_F(GetInfoTest, GraphGoesToTheEntityOfTheKeptIdentifier) {
  // An id used by no other test here, since an identifier kept for it earlier in the process would
  // change which position gets the graph.
  const std::string pid = "KEPT_TWICE";
  Answer first;
  first.references = {{pid}};
  transport->SetDefault(first.Json());
  QORListValQORPLMID saved;
  saved.Append(QORPLMID::FromPhysicalId(pid));
  ASSERT_EQ(Call(Form::kVector, saved).rc, S_OK);

  Answer a;
  a.references = {{pid}, {pid}, {pid}};
  a.graphs = {{pid, "G", "g"}};
  transport->SetDefault(a.Json());
  QORListValQORPLMID in;
  in.Append(QORPLMID::Make(pid, 1, false));  // same physical id, another identifier
  in.Append(QORPLMID::FromPhysicalId(pid));
  in.Append(QORPLMID::FromPhysicalId(pid));
  // The physical id leads to the saved identifier, which position 1 does not carry and positions 2
  // and 3 do. The first match is position 2, so only entities[1] gets the graph.
  const Outcome out = Call(Form::kVector, in);
  ASSERT_EQ(out.rc, S_OK);
  ASSERT_EQ(out.entities.size(), 3u);
  EXPECT_EQ(out.entities[0].xRevisionGraphName, "");
  EXPECT_EQ(out.entities[1].xRevisionGraphName, "g");
  EXPECT_EQ(out.entities[2].xRevisionGraphName, "");
}

TEST_F(GetInfoTest, TraceLinesInOrder) {
  Trace(true);
  Answer a = Small();
  // Without the flag E2 must produce neither a flag line nor a record line, while E1 produces
  // both.
  a.references[1].flag.clear();
  a.criteria[0].activatedFor = {"E1", "E2"};
  const std::string answer = a.Json();
  transport->SetDefault(answer);
  const Outcome out = Call(Form::kVector, Entities({"E1", "E2"}));
  ASSERT_EQ(out.rc, S_OK);

  // Only "pid" is set because the record is traced before its identifier is filled, both while
  // reading and at the start of the resolution. The complete record appears near the end of the
  // trace.
  QORCfgDictionaryInfo dictionary;
  dictionary.pid = "D1";
  QORCfgConfiguredEntityInfo flagged;
  flagged.pid = "E1";
  flagged.hasXRevisionGraph = 1;
  const std::vector<std::string> expected = {
      "Set the WebService path",
      "nbEnt = 2",
      "build in_json",
      "plmid = [E1]",
      "plmid = [E2]",
      "in_json = [{\"version\":\"1.2\",\"pidList\":[\"E1\",\"E2\"],\"cfgCtxt\":\"YES\",\"enabledCriteria\":\"YES\","
      "\"xRevisionContent\":\"YES\"}]",
      "call the web service",
      "We need to retrieve the Json",
      "out_json = [" + answer + "]",
      "If the outJson is empty, then return S_OK",
      "nbCtxt = 1",
      "pid = [D1]",
      dictionary.toString().Std(),
      "pid = [E1]",  // contextOf
      "pid = [E1]",
      "hasXRevisionGraph = [YES]",
      flagged.toString().Std(),
      "pid = [E2]",  // no flag: no flag line, no record line
      "criteria = [unit]",
      "pid = [E1]",
      "pid = [E2]",
      "nbGraphs = 1",
      "pid = [E1]",
      "pid = [G1]",
      "name = [g1]",
      "Retrieve the plmids from the pids",
      dictionary.toString().Std(),
      "get the attached dictionaries of the entities",
      "criteria = [unit]",
      "criteria = [unit]",
      "nbEnt = 2",
      "(int) out_ConfiguredEntityInfos.size () = 2",
      out.entities[0].toString().Std(),
      out.entities[1].toString().Std(),
      "nbCtxt = 1",
      out.dictionaries[0].toString().Std(),
      "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expected);
  // Ordinary gives texts only, so the levels of the first and last line are checked on the full
  // list.
  const std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().level, 1);
  EXPECT_EQ(lines.back().level, 2);

  trace.Clear();
  const Outcome list = Call(Form::kList, Entities({"E1", "E2"}));
  ASSERT_EQ(list.rc, S_OK);
  // The answer is the same, so the differences are the form's own: no flag, graph or record lines
  // while reading, and no line with the container's size.
  const std::vector<std::string> expectedList = {
      "Set the WebService path",
      "nbEnt = 2",
      "build in_json",
      "plmid = [E1]",
      "plmid = [E2]",
      "in_json = [{\"version\":\"1.0\",\"pidList\":[\"E1\",\"E2\"],\"cfgCtxt\":\"YES\",\"enabledCriteria\":\"YES\"}]",
      "call the web service",
      "We need to retrieve the Json",
      "out_json = [" + answer + "]",
      "If the outJson is empty, then return S_OK",
      "nbCtxt = 1",
      "pid = [D1]",
      "pid = [E1]",
      "pid = [E1]",
      "pid = [E2]",
      "criteria = [unit]",
      "pid = [E1]",
      "pid = [E2]",
      "Retrieve the plmids from the pids",
      "get the attached dictionaries of the entities",
      "criteria = [unit]",
      "criteria = [unit]",
      "nbEnt = 2",
      list.entities[0].toString().Std(),
      list.entities[1].toString().Std(),
      "nbCtxt = 1",
      list.dictionaries[0].toString().Std(),
      "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expectedList);
}

TEST_F(GetInfoTest, TracingOffWritesOnlyErrorLines) {
  Answer a = Small();
  transport->SetDefault(a.Json());
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    trace.Clear();
    EXPECT_EQ(Call(form, Entities({"E1", "E2"})).rc, S_OK);
    EXPECT_TRUE(trace.Lines().empty());
    // Small holds two references, so an input of one entity fails the count check.
    EXPECT_EQ(Call(form, Entities({"E1"})).rc, E_FAIL);
    // A failing call writes two lines even with tracing off, and only one of them is returned by
    // Errors.
    EXPECT_EQ(trace.Lines().size(), 2u);
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: wrong result"});
  }
}

// Numbers and booleans read as their literal text; an unresolvable physical
// id gives the null identifier.
TEST_F(GetInfoTest, ScalarsAreReadAsText) {
  // The answer's ids need not match the input, only their number does. The number 12 becomes the
  // text "12" everywhere, so the first reference is found in the list of dictionary "7" and under
  // "unit". The element true becomes a text that matches no entity.
  transport->SetDefault(
      "{\"contextInfo\":[{\"modelPID\":7,\"contextOf\":[12]}],\"referencesInfo\":[{\"pid\":12},{\"pid\":\"\"}],"
      "\"enabledCriteria\":[{\"criteriaName\":\"unit\",\"activatedFor\":[true,12]}]}");
  QORListValQORPLMID in = Entities({"E1", "E2"});
  for (Form form : kForms) {
    SCOPED_TRACE(getinfo::Name(form));
    const Outcome out = Call(form, in);
    ASSERT_EQ(out.rc, S_OK);
    EXPECT_EQ(out.dictionaries[0].pid, "7");
    EXPECT_EQ(getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{out.entities[0]}),
              getinfo::Texts(std::vector<QORCfgConfiguredEntityInfo>{Entity("12", {"7"}, {23})}));
    EXPECT_EQ(out.entities[1].pid, "");
    // The two forms get here differently: the vector form leaves a record with an empty "pid"
    // alone, while the list form resolves it and receives the null identifier.
    EXPECT_EQ(out.entities[1].plmid, QORPLMID_Null);
  }
}
}  // namespace
