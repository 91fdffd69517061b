// GetAvailableDomains and its records.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

namespace {
// This file expects both once-per-process switches off.
const bool kSwitchesOff = unsetenv("ODT_404_ERROR") == 0 && unsetenv("ODT_USE_CF") == 0;

// Tests compare this with the whole request path, so a query string or trailing slash added by the
// operation would fail them.
const char* const kPath = "/resources/modeler/configuration/expressionServices/getAvailableDomains";

// Joins the texts without JSON escaping, so arguments must hold no quotes or backslashes. Tests
// that need a missing key or a value of another type write their element by hand.
std::string Element(const std::string& pid, const std::string& type, const std::string& change) {
  return "{\"physicalID\":\"" + pid + "\",\"effectivitytype\":\"" + type + "\",\"configuredChange\":\"" + change +
         "\"}";
}
// Elements are pasted in as raw JSON, which lets a test slip a malformed one into a well-formed
// answer. With no elements the result still has an availableDomains array, as [].
std::string Answer(const std::string& status, const std::vector<std::string>& elements) {
  std::string s = "{\"status\":\"" + status + "\",\"availableDomains\":[";
  for (size_t i = 0; i < elements.size(); ++i) s += (i ? "," : "") + elements[i];
  return s + "]}";
}

// A record as the caller passes it: identifier, compiled form, and domain
// members already set, so that any change to them shows.
QORCfgFilterableInfo Record(const char* pid, const char* compiled = "") {
  // The pid member is left alone here, so a test can tell whether the call wrote it.
  QORCfgFilterableInfo r;
  r.plmid = Pid(pid);
  r.compiledForm = QORBinary(std::string(compiled));
  r.hasAvailableDomain = 1;
  r.hasConfiguredChange = 1;
  r.allChangesCompleted = 1;
  // No expected result in these tests uses 1, 2 or 3 as a domain; updates give 4, 5, both or an
  // empty list. A leftover list therefore cannot pass for an update even when all three flags stay
  // 1.
  r.domains = {1, 2, 3};
  return r;
}

// Snapshot of the four record members that an answer element can set. The tests fill it by
// position, as in {1, 1, 0, {5}}, so reordering the fields would silently change what they expect.
struct Domains {
  QORBoolean hasAvailableDomain, hasConfiguredChange, allChangesCompleted;
  std::vector<int32_t> domains;
};
Domains Of(const QORCfgFilterableInfo& r) {
  return {r.hasAvailableDomain, r.hasConfiguredChange, r.allChangesCompleted, r.domains};
}
// EXPECT_EQ needs this for its comparisons. The domain list is compared in order, so {5, 4} would
// not match {4, 5}.
bool operator==(const Domains& a, const Domains& b) {
  return a.hasAvailableDomain == b.hasAvailableDomain && a.hasConfiguredChange == b.hasConfiguredChange &&
         a.allChangesCompleted == b.allChangesCompleted && a.domains == b.domains;
}
// GoogleTest finds this operator when it prints a failed comparison. The casts to int show the
// flags as numbers even if their type is a character type.
std::ostream& operator<<(std::ostream& os, const Domains& d) {
  os << "{" << int(d.hasAvailableDomain) << "," << int(d.hasConfiguredChange) << "," << int(d.allChangesCompleted)
     << ",[";
  for (int32_t c : d.domains) os << c << " ";
  return os << "]}";
}
// Must stay equal to what Record sets. If one changes without the other, each check for an
// unchanged record fails.
const Domains kUntouched = {1, 1, 1, {1, 2, 3}};

class DomainsTest : public QORPlatformTest {
 protected:
  long Call(std::vector<QORCfgFilterableInfo>& records) {
    return QORCfgFilterableWebServices::GetAvailableDomains(records);
  }
  // Returns void because ASSERT_EQ needs that. A size mismatch ends this helper before it can
  // index past the records, but the calling test goes on.
  static void ExpectPids(const std::vector<QORCfgFilterableInfo>& records, const std::vector<std::string>& pids) {
    ASSERT_EQ(records.size(), pids.size());
    for (size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(records[i].pid.View(), pids[i]) << "record " << i;
  }
};

// The answer names P3 before P1 and leaves out P2, so the test passes only if elements are matched
// to records by identifier and not by position.
TEST_F(DomainsTest, NamedRecordsAreSetAndOthersKeepTheirMembers) {
  // With either switch on, the path or the withCompiledForm value checked below would differ, so
  // the test stops here if the environment could not be cleared.
  ASSERT_TRUE(kSwitchesOff);
  transport->SetDefault(Answer("Success", {Element("P3", "VARIANT", "AT_LEAST_ONE_ACTIVE_CHANGE"),
                                           Element("P1", "EVOLUTION", "ALL_CHANGES_COMPLETED")}));
  std::vector<QORCfgFilterableInfo> records = {Record("P1", "AB"), Record("P2", ""), Record("P3", "xyz1")};
  // A member outside the domain data, to show that records are edited in place and not rebuilt.
  records[1].label = "keep";
  EXPECT_EQ(Call(records), S_OK);
  ExpectPids(records, {"P1", "P2", "P3"});
  EXPECT_EQ(Of(records[0]), (Domains{1, 1, 1, {4}}));
  EXPECT_EQ(Of(records[1]), kUntouched);
  EXPECT_EQ(records[1].label, "keep");
  // VARIANT gives domain 5. AT_LEAST_ONE_ACTIVE_CHANGE sets hasConfiguredChange but clears
  // allChangesCompleted, which Record had set to 1.
  EXPECT_EQ(Of(records[2]), (Domains{1, 1, 0, {5}}));

  QORWebRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  // The list follows the record order. Compiled forms are sent in Base64 even though
  // withCompiledForm is false: the two bytes of "AB" become "QUI=", the four of "xyz1" become
  // "eHl6MQ==", and an empty form stays an empty text instead of dropping the key.
  EXPECT_EQ(request.body,
            "{\"version\":\"2.0\",\"withCompiledForm\":false,\"pidList\":["
            "{\"physicalID\":\"P1\",\"compiledForm\":\"QUI=\"},"
            "{\"physicalID\":\"P2\",\"compiledForm\":\"\"},"
            "{\"physicalID\":\"P3\",\"compiledForm\":\"eHl6MQ==\"}]}");
  EXPECT_TRUE(trace.Errors().empty());
}

// Pins the mapping from answer texts to members. Matching is exact: another case, a trailing space
// or a comma-joined pair counts as unknown. An unknown type gives no domains and
// hasAvailableDomain 0, an unknown change clears both change flags, and the call still succeeds.
TEST_F(DomainsTest, EffectivityTypeAndChangeTablesAreExact) {
  struct Case {
    const char* type;
    const char* change;
    Domains expected;
  };
  const Case cases[] = {
      {"EVOLUTION", "ALL_CHANGES_COMPLETED", {1, 1, 1, {4}}},
      {"VARIANT", "AT_LEAST_ONE_ACTIVE_CHANGE", {1, 1, 0, {5}}},
      {"EVOLUTION_AND_VARIANT", "NONE", {1, 0, 0, {4, 5}}},
      {"CONFIG_CHANGE", "", {1, 0, 0, {5}}},
      {"evolution", "all_changes_completed", {0, 0, 0, {}}},
      {"Variant", "ALL_CHANGES_COMPLETED ", {0, 0, 0, {}}},
      {"", "AT_LEAST_ONE_ACTIVE_CHANGE", {0, 1, 0, {}}},
      {"EVOLUTION,VARIANT", "at_least_one_active_change", {0, 0, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.change);
    transport->SetDefault(Answer("Success", {Element("P1", c.type, c.change)}));
    std::vector<QORCfgFilterableInfo> records = {Record("P1")};
    EXPECT_EQ(Call(records), S_OK);
    // The record starts with every flag at 1 and three domains, so the zeros and empty lists
    // expected here prove that old values are overwritten, not merely left at a default.
    EXPECT_EQ(Of(records[0]), c.expected);
  }
}

// Elements are read a few ahead of their turn: an unreadable element, or one
// whose id is no text, well inside a long answer still stops the walk at its
// own turn, with every element before it applied and none after.
TEST_F(DomainsTest, LongAnswerStopsAtTheUnreadableElement) {
  // The third bad element carries P5, the identifier of the record at its own position, and a
  // valid type. That record must still stay untouched, so nothing of an element may be applied
  // until all its texts are read.
  struct Case {
    const char* name;
    std::string bad;
    const char* error;
  };
  const Case cases[] = {
      {"no physicalID", "{\"effectivitytype\":\"VARIANT\",\"configuredChange\":\"\"}",
       "ERROR: MapGetValue physicalID failed"},
      {"physicalID not a text", "{\"physicalID\":[1],\"effectivitytype\":\"VARIANT\",\"configuredChange\":\"\"}",
       "ERROR: TryGetString failed"},
      {"no configuredChange", "{\"physicalID\":\"P5\",\"effectivitytype\":\"VARIANT\"}",
       "ERROR: MapGetValue configuredChange failed"},
  };
  // The bad element has five good ones before it and 24 after it, so any reading ahead passes over
  // it into elements that must have no effect.
  constexpr int kRecords = 30, kBad = 5;
  // The good elements use EVOLUTION, which gives domain 4, and the unknown change OTHER, which
  // clears both change flags.
  const Domains applied = {1, 0, 0, {4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Error lines pile up across the cases of one test, and the check at the end of the loop
    // expects exactly one.
    trace.Clear();
    std::vector<std::string> elements;
    std::vector<QORCfgFilterableInfo> records;
    std::vector<std::string> ids;
    for (int i = 0; i < kRecords; ++i) ids.push_back("P" + std::to_string(i));
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(Record(ids[static_cast<size_t>(i)].c_str()));
      elements.push_back(i == kBad ? c.bad : Element(ids[static_cast<size_t>(i)], "EVOLUTION", "OTHER"));
    }
    transport->SetDefault(Answer("Success", elements));
    // The code differs between the cases, so this asks just for a failure.
    // AnswerFailuresKeepTheDomainMembers checks the exact codes.
    EXPECT_NE(Call(records), S_OK);
    for (int i = 0; i < kRecords; ++i)
      EXPECT_EQ(Of(records[static_cast<size_t>(i)]), i < kBad ? applied : kUntouched) << "record " << i;
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.error});
  }
}

// Each element replaces what an earlier one set. P2 first gets {1, 1, 1, {4}}, then VARIANT with
// OTHER turns it into {1, 0, 0, {5}}, not a merged {4, 5}. An element for P1 must reach both
// records with that identifier.
TEST_F(DomainsTest, DuplicateRecordsAndDuplicateElements) {
  // Records 1 and 3 share an identifier; P2 is named twice, the last wins.
  transport->SetDefault(Answer("Success", {Element("P2", "EVOLUTION", "ALL_CHANGES_COMPLETED"),
                                           Element("P1", "EVOLUTION_AND_VARIANT", "AT_LEAST_ONE_ACTIVE_CHANGE"),
                                           Element("P2", "VARIANT", "OTHER")}));
  std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2"), Record("P1"), Record("P4")};
  EXPECT_EQ(Call(records), S_OK);
  const Domains p1 = {1, 1, 0, {4, 5}};
  EXPECT_EQ(Of(records[0]), p1);
  EXPECT_EQ(Of(records[1]), (Domains{1, 0, 0, {5}}));
  EXPECT_EQ(Of(records[2]), p1);
  EXPECT_EQ(Of(records[3]), kUntouched);
  // Looks at the start of the list alone: the first two entries keep the caller's order.
  EXPECT_NE(OnlyRequest().body.find("[{\"physicalID\":\"P1\",\"compiledForm\":\"\"},{\"physicalID\":\"P2\""),
            std::string::npos);
}

// Two spellings matter, and case counts. "Failed" gives E_NOT_INDEXED and applies nothing even
// when elements are present. "PartiallyFAILED" applies them and returns S_PARTIALLY_FAILED, but
// with an empty list the result is S_OK. Any other status here, "failed" included, acts as a
// success.
TEST_F(DomainsTest, StatusDecidesTheResult) {
  struct Case {
    std::string answer;
    HRESULT rc;
    bool updated;
    std::vector<std::string> errors;
  };
  const std::string one = Element("P1", "EVOLUTION", "ALL_CHANGES_COMPLETED");
  const Case cases[] = {
      {Answer("PartiallyFAILED", {one}), S_PARTIALLY_FAILED, true, {}},
      {Answer("PartiallyFAILED", {}), S_OK, false, {}},
      {Answer("Success", {}), S_OK, false, {}},
      {Answer("partiallyfailed", {one}), S_OK, true, {}},
      {Answer("anything", {one}), S_OK, true, {}},
      {Answer("failed", {one}), S_OK, true, {}},
      {Answer("Failed", {one}), E_NOT_INDEXED, false, {"INDEX WARNING: some PIDs was not indexed yet"}},
      // The status is checked before the domains are looked at.
      {"{\"status\":\"Failed\"}", E_NOT_INDEXED, false, {"INDEX WARNING: some PIDs was not indexed yet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    transport->SetDefault(c.answer);
    trace.Clear();
    // P2 is named by no answer in the table, so it must stay untouched whatever the status.
    std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2")};
    EXPECT_EQ(Call(records), c.rc);
    ExpectPids(records, {"P1", "P2"});
    EXPECT_EQ(Of(records[0]), (c.updated ? Domains{1, 1, 1, {4}} : kUntouched));
    EXPECT_EQ(Of(records[1]), kUntouched);
    EXPECT_EQ(trace.Errors(), c.errors);
  }
}

// After the physical ids are written, a failure changes nothing else, except
// what elements read before it have set.
TEST_F(DomainsTest, AnswerFailuresKeepTheDomainMembers) {
  // Given to the transport alone, so getting this same value back shows that the transport's
  // result is passed on unchanged.
  const HRESULT kErr = QOR_HR(0x80045678u);
  struct Case {
    const char* name;
    std::string answer;
    HRESULT transportResult;
    const char* message;
    HRESULT rc;
  };
  // This element would update P1 if it were applied. In the cases with a bad status or a wrong
  // container it shows that the call stops before reaching the elements.
  const std::string good = Element("P1", "EVOLUTION", "ALL_CHANGES_COMPLETED");
  // A missing key gives kAbsent, while a value or container of the wrong kind gives kType. Several
  // cases share one message, so the code is what tells them apart.
  const HRESULT kParse = QOR_E_JSON_PARSE, kAbsent = QOR_E_JSON_NOT_FOUND, kType = QOR_E_JSON_TYPE;
  const std::vector<Case> cases = {
      {"call", "", kErr, "ERROR: CallWebService failed", kErr},
      {"not JSON", "{\"status\":", S_OK, "ERROR: parse failed", kParse},
      {"root an array", "[{}]", S_OK, "ERROR: MapGetValue availableDomains failed", kType},
      {"no status", "{\"availableDomains\":[" + good + "]}", S_OK, "ERROR: MapGetValue availableDomains failed",
       kAbsent},
      {"status an object", "{\"status\":{},\"availableDomains\":[" + good + "]}", S_OK, "ERROR: TryGetString failed",
       kType},
      {"status null", "{\"status\":null,\"availableDomains\":[]}", S_OK, "ERROR: TryGetString failed", kType},
      {"no availableDomains", "{\"status\":\"Success\"}", S_OK, "ERROR: MapGetValue availableDomains failed", kAbsent},
      {"availableDomains an object", "{\"status\":\"Success\",\"availableDomains\":" + good + "}", S_OK,
       "ERROR: MapGetValue availableDomains failed", kType},
      {"availableDomains a text", "{\"status\":\"Success\",\"availableDomains\":\"P1\"}", S_OK,
       "ERROR: MapGetValue availableDomains failed", kType},
      {"element not an object", Answer("Success", {"[\"P1\"]"}), S_OK, "ERROR: MapGetValue physicalID failed", kType},
      {"no physicalID", Answer("Success", {"{\"effectivitytype\":\"EVOLUTION\",\"configuredChange\":\"\"}"}), S_OK,
       "ERROR: MapGetValue physicalID failed", kAbsent},
      {"no effectivitytype", Answer("Success", {"{\"physicalID\":\"P1\",\"configuredChange\":\"\"}"}), S_OK,
       "ERROR: MapGetValue effectivitytype failed", kAbsent},
      {"no configuredChange", Answer("Success", {"{\"physicalID\":\"P1\",\"effectivitytype\":\"EVOLUTION\"}"}), S_OK,
       "ERROR: MapGetValue configuredChange failed", kAbsent},
      {"physicalID null",
       Answer("Success", {"{\"physicalID\":null,\"effectivitytype\":\"EVOLUTION\",\"configuredChange\":\"\"}"}), S_OK,
       "ERROR: TryGetString failed", kType},
      {"effectivitytype an array",
       Answer("Success", {"{\"physicalID\":\"P1\",\"effectivitytype\":[],\"configuredChange\":\"\"}"}), S_OK,
       "ERROR: TryGetString failed", kType},
      {"configuredChange an object",
       Answer("Success", {"{\"physicalID\":\"P1\",\"effectivitytype\":\"EVOLUTION\",\"configuredChange\":{}}"}), S_OK,
       "ERROR: TryGetString failed", kType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->SetDefault(c.answer, c.transportResult);
    trace.Clear();
    std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2")};
    HRESULT rc = Call(records);
    // Hexadecimal output makes an unexpected HRESULT readable in the failure message.
    EXPECT_EQ(rc, c.rc) << std::hex << rc;
    ExpectPids(records, {"P1", "P2"});
    EXPECT_EQ(Of(records[0]), kUntouched);
    EXPECT_EQ(Of(records[1]), kUntouched);
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.message});
  }
}

// A failure midway is not rolled back: P1 keeps its update, P2 fails for want of its type, and P3
// is skipped although its element is valid. The caller gets an error together with partly updated
// records.
TEST_F(DomainsTest, UnreadableElementStopsAfterEarlierUpdates) {
  transport->SetDefault(Answer("Success", {Element("P1", "VARIANT", "ALL_CHANGES_COMPLETED"), "{\"physicalID\":\"P2\"}",
                                           Element("P3", "VARIANT", "ALL_CHANGES_COMPLETED")}));
  std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2"), Record("P3")};
  EXPECT_EQ(Call(records), QOR_E_JSON_NOT_FOUND);
  EXPECT_EQ(Of(records[0]), (Domains{1, 1, 1, {5}}));
  EXPECT_EQ(Of(records[1]), kUntouched);
  EXPECT_EQ(Of(records[2]), kUntouched);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: MapGetValue effectivitytype failed"});
}

// Sets no answer and relies on the fixture's default. An empty answer counts as success without a
// status, unlike the cut-off JSON tested above, which is a parse error.
TEST_F(DomainsTest, EmptyAnswerWritesOnlyThePids) {
  std::vector<QORCfgFilterableInfo> records = {Record("P1")};
  EXPECT_EQ(Call(records), S_OK);
  ExpectPids(records, {"P1"});
  EXPECT_EQ(Of(records[0]), kUntouched);
  EXPECT_TRUE(trace.Errors().empty());
}

// Three failures at successively later points: no records, a null identifier, and a failed batch
// of physical ids. In each, the pid members keep the empty value Record left them with.
TEST_F(DomainsTest, InputFailuresLeaveTheRecordsUntouched) {
  std::vector<QORCfgFilterableInfo> none;
  EXPECT_EQ(Call(none), E_INVALIDARG);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: no instances"});

  // The null identifier of the second record is found before the first
  // record's pid is written.
  trace.Clear();
  std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2")};
  records[1].plmid = QORPLMID();
  EXPECT_EQ(Call(records), E_INVALIDARG);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: null plmid"});
  // Shows that identifiers are checked before any id is asked for, so a null one costs no platform
  // call.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::BuildJsonList), 0);
  ExpectPids(records, {"", ""});

  trace.Clear();
  records[1].plmid = Pid("P2");
  Fail(QORPlatformOp::BuildJsonList, E_OUTOFMEMORY);
  EXPECT_EQ(Call(records), E_OUTOFMEMORY);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: BuildJsonList failed"});
  ExpectPids(records, {"", ""});
  EXPECT_EQ(Of(records[0]), kUntouched);
  // The count covers all three calls above, none of which may reach the transport.
  EXPECT_EQ(transport->RequestCount(), 0u);
}

// The fault makes the platform call report success while leaving one id for three records. The
// call then writes P1, finds no second id and throws, so the caller sees an exception here and not
// an HRESULT.
TEST_F(DomainsTest, FewerIdsThanRecordsThrowsAfterWritingThoseItHas) {
  Trace(true);
  QORPlatformFault keepOne;
  keepOne.result = S_OK;
  keepOne.keep = 1;
  QORPlatformFaults::Set(QORPlatformOp::BuildJsonList, keepOne);
  std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2"), Record("P3")};
  try {
    Call(records);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  ExpectPids(records, {"P1", "", ""});
  EXPECT_EQ(transport->RequestCount(), 0u);
  // The exit line is written, the result line is not.
  const std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, 2);
  // Searching backwards from position 0 tests whether the line starts with "rc = ", so a line with
  // that text further in would not count.
  for (const QORTraceLine& l : lines) EXPECT_EQ(l.text.rfind("rc = ", 0), std::string::npos) << l.text;
}

// However the call ends, each record keeps its own identifier; its `pid` is
// written once the physical ids are all there (or, when too few came, up to
// the first missing one), and stays as the caller left it when they could
// not be had.
TEST_F(DomainsTest, RecordsKeepTheirIdentifiersWhateverTheOutcome) {
  struct Case {
    const char* name;
    QORPlatformOp op;  // Count: no fault
    HRESULT result;
    // skip lets that many calls through before the fault, so 1 hits the second one. keep limits
    // the ids left behind, and -1 sets no such limit.
    int skip, keep;
    std::vector<std::string> pids;
  };
  // "mine" is no identifier used here, so a pid that was cleared or written too early differs from
  // one left alone.
  const std::vector<std::string> written = {"P1", "P2", "P3"}, left = {"mine", "mine", "mine"};
  // The two rows with keep 1 differ in the reported result. When the batch reports failure, the
  // one id it made is dropped and no pid changes. When it reports success, that id is written
  // before the missing second one throws. A failed conversion comes later, with all pids already
  // written.
  const Case cases[] = {
      {"success", QORPlatformOp::Count, S_OK, 0, -1, written},
      {"batch refused", QORPlatformOp::BuildJsonList, E_OUTOFMEMORY, 0, -1, left},
      {"second id fails", QORPlatformOp::GetPhysicalID, E_FAIL, 1, -1, left},
      {"fails after making one id", QORPlatformOp::BuildJsonList, E_FAIL, 0, 1, left},
      {"ids missing: throws", QORPlatformOp::BuildJsonList, S_OK, 0, 1, {"P1", "mine", "mine"}},
      {"conversion fails", QORPlatformOp::ConvertBinaryToString, E_FAIL, 1, -1, written},
  };
  transport->SetDefault(Answer("Success", {Element("P3", "VARIANT", "NO_CHANGE")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are set through static calls and would otherwise carry over from one case to the
    // next.
    QORPlatformFaults::Reset();
    if (c.op != QORPlatformOp::Count) {
      QORPlatformFault fault;
      fault.result = c.result;
      fault.skip = c.skip;
      fault.keep = c.keep;
      QORPlatformFaults::Set(c.op, fault);
    }
    std::vector<QORCfgFilterableInfo> records = {Record("P1"), Record("P2"), Record("P3")};
    for (QORCfgFilterableInfo& record : records) record.pid = "mine";
    // One case is expected to throw. The exception is swallowed so that the records can still be
    // checked afterwards; its text is tested in FewerIdsThanRecordsThrowsAfterWritingThoseItHas.
    try {
      Call(records);
    } catch (const std::out_of_range&) {
    }
    ExpectPids(records, c.pids);
    EXPECT_EQ(records[0].plmid, Pid("P1"));
    EXPECT_EQ(records[1].plmid, Pid("P2"));
    EXPECT_EQ(records[2].plmid, Pid("P3"));
  }
}

// With the test provider on, the call returns S_OK once the pids are written. P1 has a compiled
// form, so the count of zero conversions shows that the return comes before the request body is
// built.
TEST_F(DomainsTest, TestProviderWritesThePidsAndAsksNothing) {
  Trace(true);
  QORCfgInfraServices::SetTSTProvider(true);
  std::vector<QORCfgFilterableInfo> records = {Record("P1", "AB"), Record("P2")};
  EXPECT_EQ(Call(records), S_OK);
  ExpectPids(records, {"P1", "P2"});
  EXPECT_EQ(Of(records[0]), kUntouched);
  EXPECT_EQ(transport->RequestCount(), 0u);
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::ConvertBinaryToString), 0);
  const std::vector<std::string> expected = {"Set the WebService path", "nbInputInst = 2", "build in_json",
                                             "Disable web service call as it's a TST provider ODT", "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expected);
}

// A failed conversion must not send a wrong compiled form as a success.
TEST_F(DomainsTest, FailedConversionFailsTheCall) {
  Fail(QORPlatformOp::ConvertBinaryToString, E_OUTOFMEMORY, 1);
  std::vector<QORCfgFilterableInfo> records = {Record("P1", "AB"), Record("P2", "CD")};
  EXPECT_EQ(Call(records), E_OUTOFMEMORY);
  EXPECT_EQ(trace.Errors(), std::vector<std::string>{"ERROR: ConvertBinaryToString failed"});
  EXPECT_EQ(transport->RequestCount(), 0u);
  ExpectPids(records, {"P1", "P2"});
  EXPECT_EQ(Of(records[1]), kUntouched);
}

// Compares the complete ordinary trace, so adding, dropping or moving a line in the operation
// means changing this list. Building the request gives a pid and a bin line for each record;
// reading the answer gives three lines for each element.
TEST_F(DomainsTest, TraceLinesInOrder) {
  Trace(true);
  const std::string answer = Answer("Success", {Element("P1", "EVOLUTION", "ALL_CHANGES_COMPLETED")});
  transport->SetDefault(answer);
  std::vector<QORCfgFilterableInfo> records = {Record("P1", "AB"), Record("P2")};
  EXPECT_EQ(Call(records), S_OK);
  const std::string body =
      "{\"version\":\"2.0\",\"withCompiledForm\":false,\"pidList\":[{\"physicalID\":\"P1\",\"compiledForm\":"
      "\"QUI=\"},{\"physicalID\":\"P2\",\"compiledForm\":\"\"}]}";
  // nbInputInst counts the records passed in, here 2, while nbOutputInst counts the elements in
  // the answer, here 1. The line about an empty outJson is written even though this answer is not
  // empty.
  const std::vector<std::string> expected = {"Set the WebService path",
                                             "nbInputInst = 2",
                                             "build in_json",
                                             "pid = [P1]",
                                             "bin = [QUI=]",
                                             "pid = [P2]",
                                             "bin = []",
                                             "in_json = [" + body + "]",
                                             "call the web service",
                                             "We need to retrieve the Json",
                                             "out_json = [" + answer + "]",
                                             "If the outJson is empty, then return S_OK",
                                             "status = [Success]",
                                             "nbOutputInst = 1",
                                             "pid = [P1]",
                                             "domain = [EVOLUTION]",
                                             "configuredChange = [ALL_CHANGES_COMPLETED]",
                                             "rc = S_OK"};
  EXPECT_EQ(trace.Ordinary(), expected);
  // The trace carries the full signature as text, so renaming the class or changing the parameter
  // or return type also changes this value.
  EXPECT_EQ(trace.Lines().front().method,
            "long QORCfgFilterableWebServices::GetAvailableDomains(std::vector<QORCfgFilterableInfo>&)");
}
}  // namespace
