// InstancesBelongToFrozenEvolution.
#include <cstdlib>
#include <string>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {
// This file expects the 404 test switch off (it is read once per process).
const bool kNo404 = unsetenv("ODT_404_ERROR") == 0;

const char* const kPath = "/resources/modeler/configuration/navigationServices/instancesBelongToFrozenEvolution";

// Puts quotes around the status, so it can only produce JSON text values; a case needing a bare
// true, a number or an array writes its element by hand.
std::string Element(const std::string& id, const std::string& status) {
  return "{\"identifier\":\"" + id + "\",\"isFrozenEvolution\":\"" + status + "\"}";
}
// Joins the elements as raw text without checking them, which lets the failure cases slip in a
// malformed element such as a bare "P2" string.
std::string Answer(const std::vector<std::string>& elements) {
  std::string s = "{\"resources\":[";
  for (size_t i = 0; i < elements.size(); ++i) s += (i ? "," : "") + elements[i];
  return s + "]}";
}

class FrozenEvolutionTest : public QORPlatformTest {
 protected:
  static QORListValQORPLMID Instances(std::initializer_list<const char*> pids) {
    QORListValQORPLMID list;
    for (const char* p : pids) list.Append(Pid(p));
    return list;
  }
  // Builds both the stale contents given to a call and the expected result, so one list comparison
  // covers size, order and values.
  static QORListValQORBoolean Flags(std::initializer_list<QORBoolean> flags) {
    QORListValQORBoolean list;
    for (QORBoolean f : flags) list.Append(f);
    return list;
  }
  long Call(const QORListValQORPLMID& in, QORListValQORBoolean& out) {
    return QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(in, out);
  }
};

TEST_F(FrozenEvolutionTest, FlagsFollowInputOrderAndReplaceTheCallersList) {
  ASSERT_TRUE(kNo404);
  // The answer comes in the reverse of the input order: P2 is No and P1 is Yes, yet the flags must
  // be {1, 0} for P1, P2. Copying flags by position would give {0, 1}.
  transport->SetDefault(Answer({Element("P2", "No"), Element("P1", "Yes")}));
  // Three old flags, more than the two instances, so appending or overwriting in place would leave
  // a wrong size.
  QORListValQORBoolean out = Flags({1, 1, 1});
  EXPECT_EQ(Call(Instances({"P1", "P2"}), out), S_OK);
  EXPECT_EQ(out, Flags({1, 0}));

  QORWebRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  EXPECT_EQ(request.body, "{\"version\":\"1.0\",\"resources\":[\"P1\",\"P2\"]}");
  EXPECT_TRUE(trace.Errors().empty());
}

TEST_F(FrozenEvolutionTest, OnlyTheExactTextYesIsFrozen) {
  struct Case {
    std::string status;  // JSON value
    QORBoolean frozen;
  };
  // The comparison is exact in case and spacing. A bare true or 1 is still accepted as a scalar
  // and gives 0 with S_OK, whereas an array or a null is a type error, as the failure cases below
  // show for isFrozenEvolution and identifier.
  const Case cases[] = {{"\"Yes\"", 1},  {"\"yes\"", 0}, {"\"YES\"", 0}, {"\"true\"", 0}, {"true", 0},
                        {"\" Yes\"", 0}, {"\"\"", 0},    {"1", 0},       {"\"No\"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    transport->SetDefault("{\"resources\":[{\"identifier\":\"P1\",\"isFrozenEvolution\":" + c.status + "}]}");
    QORListValQORBoolean out;
    EXPECT_EQ(Call(Instances({"P1"}), out), S_OK);
    EXPECT_EQ(out, Flags({c.frozen}));
  }
}

// With P1 Yes, P2 Yes, P1 No the input P1, P2, P1 gives {1, 1, 1}: the third flag comes from the
// first P1 element, not from the one at its own position. The second pass swaps the P1 values and
// gives {0, 1, 0}.
TEST_F(FrozenEvolutionTest, RepeatedInstanceTakesTheFirstElementsFlag) {
  for (const char* first : {"Yes", "No"}) {
    SCOPED_TRACE(first);
    // Each pass makes one call, and the request of the previous pass must be gone before
    // OnlyRequest looks at the record.
    transport->ClearRequests();
    const std::string second = std::string(first) == "Yes" ? "No" : "Yes";
    transport->SetDefault(Answer({Element("P1", first), Element("P2", "Yes"), Element("P1", second)}));
    QORListValQORBoolean out;
    EXPECT_EQ(Call(Instances({"P1", "P2", "P1"}), out), S_OK);
    const QORBoolean f = std::string(first) == "Yes";
    EXPECT_EQ(out, Flags({f, 1, f}));
    EXPECT_EQ(OnlyRequest().body, "{\"version\":\"1.0\",\"resources\":[\"P1\",\"P2\",\"P1\"]}");
  }
}

// After the request is sent, every failure leaves the output list empty.
TEST_F(FrozenEvolutionTest, AnswerFailuresEmptyTheList) {
  // Differs from the other codes in the table, so the first case shows that the transport's own
  // result is handed back unchanged.
  const HRESULT kErr = QOR_HR(0x80045678u);
  struct Case {
    const char* name;
    std::string answer;
    HRESULT transportResult;
    const char* message;
    HRESULT rc;
  };
  const HRESULT kParse = QOR_E_JSON_PARSE, kAbsent = QOR_E_JSON_NOT_FOUND, kType = QOR_E_JSON_TYPE;
  // The cases follow the order of the checks: transport, parsing, the resources entry, the element
  // count, the fields of each element, then the match with the input. The last two have the right
  // count of 2 and valid fields, so they get past the count check and fail only because no element
  // answers for P2.
  const std::vector<Case> cases = {
      {"call", "", kErr, "ERROR: CallWebService failed", kErr},
      {"not JSON", "{\"resources\":[", S_OK, "ERROR: parse failed", kParse},
      {"root an array", "[]", S_OK, "ERROR: MapGetValue resources failed", kType},
      {"no resources", "{\"other\":[]}", S_OK, "ERROR: MapGetValue resources failed", kAbsent},
      {"resources an object", "{\"resources\":{\"identifier\":\"P1\"}}", S_OK,
       "ERROR: wrong nb Booleans returned from the webservice", E_FAIL},
      {"resources a text", "{\"resources\":\"P1\"}", S_OK, "ERROR: wrong nb Booleans returned from the webservice",
       E_FAIL},
      {"one element fewer", Answer({Element("P1", "Yes")}), S_OK,
       "ERROR: wrong nb Booleans returned from the webservice", E_FAIL},
      {"one element more", Answer({Element("P1", "Yes"), Element("P2", "Yes"), Element("P3", "Yes")}), S_OK,
       "ERROR: wrong nb Booleans returned from the webservice", E_FAIL},
      {"no identifier", Answer({Element("P1", "Yes"), "{\"isFrozenEvolution\":\"Yes\"}"}), S_OK,
       "ERROR: MapGetValue identifier failed", kAbsent},
      {"element not an object", Answer({Element("P1", "Yes"), "\"P2\""}), S_OK, "ERROR: MapGetValue identifier failed",
       kType},
      {"identifier null", Answer({Element("P1", "Yes"), "{\"identifier\":null,\"isFrozenEvolution\":\"No\"}"}), S_OK,
       "ERROR: TryGetString failed", kType},
      {"no isFrozenEvolution", Answer({Element("P1", "Yes"), "{\"identifier\":\"P2\"}"}), S_OK,
       "ERROR: MapGetValue isFrozenEvolution failed", kAbsent},
      {"isFrozenEvolution an array", Answer({Element("P1", "Yes"), "{\"identifier\":\"P2\",\"isFrozenEvolution\":[]}"}),
       S_OK, "ERROR: TryGetString failed", kType},
      {"an identifier repeated", Answer({Element("P1", "Yes"), Element("P1", "Yes")}), S_OK,
       "ERROR: identifier not returned by the webservice", E_FAIL},
      {"an identifier not asked for", Answer({Element("P1", "Yes"), Element("P9", "Yes")}), S_OK,
       "ERROR: identifier not returned by the webservice", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->SetDefault(c.answer, c.transportResult);
    // Errors from the previous case would otherwise break the exact one-message comparison at the
    // end of the loop.
    trace.Clear();
    // Starts with one flag, so an empty list afterwards proves that the call cleared it.
    QORListValQORBoolean out = Flags({1});
    HRESULT rc = Call(Instances({"P1", "P2"}), out);
    EXPECT_EQ(rc, c.rc) << std::hex << rc;
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.message});
  }
}

// No answer is scripted, and the call ends with S_OK before the count check: one instance was
// asked for and zero flags come back, without an error. A caller therefore can't take S_OK to mean
// one flag per instance.
TEST_F(FrozenEvolutionTest, EmptyAnswerSucceedsWithAnEmptyList) {
  QORListValQORBoolean out = Flags({1});
  EXPECT_EQ(Call(Instances({"P1"}), out), S_OK);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(trace.Errors().empty());
}

// Both failures happen before a request is sent, and here the caller's old flag survives, unlike
// the failures after sending. The same list goes through both calls and is compared once at the
// end.
TEST_F(FrozenEvolutionTest, EarlyExitsLeaveTheListUntouched) {
  QORListValQORBoolean out = Flags({1});
  EXPECT_EQ(Call(QORListValQORPLMID(), out), E_INVALIDARG);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: no instances"});
  // An empty input is refused before the building of the JSON list starts.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::BuildJsonList), 0);

  trace.Clear();
  // Makes the list building itself fail; its code must come back as the result, with nothing sent.
  Fail(QORPlatformOp::BuildJsonList, E_OUTOFMEMORY);
  EXPECT_EQ(Call(Instances({"P1"}), out), E_OUTOFMEMORY);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: BuildJsonList failed"});

  EXPECT_EQ(out, Flags({1}));
  EXPECT_EQ(transport->RequestCount(), 0u);
}

// On this path the flags are appended rather than replaced: {1} plus a 0 for each of the two
// instances gives {1, 0, 0}. The normal path would drop the old 1.
TEST_F(FrozenEvolutionTest, TestProviderAppendsFalseFlagsAndAsksNothing) {
  Trace(true);
  QORCfgInfraServices::SetTSTProvider(true);
  QORListValQORBoolean out = Flags({1});
  EXPECT_EQ(Call(Instances({"P1", "P2"}), out), S_OK);
  EXPECT_EQ(out, Flags({1, 0, 0}));
  EXPECT_EQ(transport->RequestCount(), 0u);
  // The pid lines show that the request list is still built; the call leaves before the in_json
  // line and before the web service step.
  const std::vector<std::string> expected = {"Set the WebService path",
                                             "nbInst = 2",
                                             "build in_json",
                                             "pid = [P1]",
                                             "pid = [P2]",
                                             "Disable web service call as it's a TST provider ODT",
                                             "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expected);
}

TEST_F(FrozenEvolutionTest, TraceLinesInOrder) {
  Trace(true);
  const std::string answer = Answer({Element("P2", "No"), Element("P1", "Yes")});
  transport->SetDefault(answer);
  QORListValQORBoolean out;
  EXPECT_EQ(Call(Instances({"P1", "P2"}), out), S_OK);
  // The pid lines appear twice in different orders: first P1, P2 as in the input while the request
  // is built, then P2, P1 as in the answer, each followed by its status. Texts and order are
  // compared exactly, so rewording or moving a trace line means changing this list too.
  const std::vector<std::string> expected = {"Set the WebService path",
                                             "nbInst = 2",
                                             "build in_json",
                                             "pid = [P1]",
                                             "pid = [P2]",
                                             "in_json = [{\"version\":\"1.0\",\"resources\":[\"P1\",\"P2\"]}]",
                                             "call the web service",
                                             "We need to retrieve the Json",
                                             "out_json = [" + answer + "]",
                                             "If the outJson is empty, then return S_OK",
                                             "nbBool = 2",
                                             "pid = [P2]",
                                             "status = [No]",
                                             "pid = [P1]",
                                             "status = [Yes]",
                                             "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expected);
  const std::vector<QORTraceLine> lines = trace.Lines();
  // front() and back() are undefined on an empty vector, so the test has to stop here if nothing
  // was recorded.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().level, 1);
  EXPECT_EQ(lines.back().level, 2);
  EXPECT_EQ(lines.front().object, "QORCfgFilterableWebServices");
  // The traced method name is the full signature with its parameter types, so changing the
  // signature breaks this check.
  EXPECT_EQ(lines.front().method,
            "long QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(const QORListValQORPLMID&, "
            "QORListValQORBoolean&)");
}
}  // namespace
