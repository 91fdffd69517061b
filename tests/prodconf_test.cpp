// GetProdConfInfo: members of a product configuration.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "QORCfgGetProductConfigurationWS.h"
#include "QORTestSupport.h"

// Counts this thread's allocations of one chosen size, to see when the
// platform makes an identifier's record.
namespace {
thread_local std::size_t t_countedSize = 0;  // 0: none counted
thread_local int t_counted = 0;
thread_local std::size_t t_lastSize = 0;
}  // namespace

bool QORTestAllocation(std::size_t size) noexcept {
  if (size == t_countedSize) ++t_counted;
  t_lastSize = size;
  return true;
}
#include "QORReplacedNew.h"

namespace {
// Ends in a slash because the encoded id is appended directly as the last path segment.
const std::string kBase = "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/";
// The trace shows the source text of the printf expression, quotes and %d included, followed by "
// = " and the value printf returned.
const std::string kCountLabel = "printf(\"%d\", jsonObjects.size())";

// Builds a well-formed answer: {"P1","P2"} gives
// {"name":"PC","member":[{"id":"P1","type":"Part"},{"id":"P2","type":"Part"}]}. The comma goes
// before every element but the first. Ids are pasted in without JSON escaping, so they must not
// hold quotes or backslashes.
std::string Members(const std::vector<std::string>& ids) {
  std::string s = "{\"name\":\"PC\",\"member\":[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ",{\"id\":\"" : "{\"id\":\"") + ids[i] + "\",\"type\":\"Part\"}";
  return s + "]}";
}

// An object nested `depth` levels down the "member" key.
std::string Deep(int depth) {
  // Deep(2) gives {"member":{"member":[]}}. The braces balance, so a parse failure on a large
  // depth comes from the nesting and not from broken syntax.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"member\":";
  return s + "[]" + std::string(static_cast<size_t>(depth), '}');
}

class ProdConfTest : public QORPlatformTest {
 protected:
  // Runs the operation with standard output captured into `out`.
  HRESULT Run(QOROmxOSet<QORPLMID>& set, std::string& out, const QORUnicodeString& id = "PC1") {
    // The capture is closed only on a normal return. If the operation throws, the test has to call
    // GetCapturedStdout itself, since googletest allows one open capture of a stream at a time.
    testing::internal::CaptureStdout();
    HRESULT rc = QORCfgGetProductConfigurationWS::GetProdConfInfo(id, set);
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  // For tests that do not look at standard output; it is still captured, which keeps the printed
  // count out of the test log.
  HRESULT Run(QOROmxOSet<QORPLMID>& set) {
    std::string out;
    return Run(set, out);
  }
  // Starts with one identifier that most answers do not contain, so a test can tell an untouched
  // set from one that was emptied or replaced.
  static QOROmxOSet<QORPLMID> Prefilled() {
    QOROmxOSet<QORPLMID> set;
    set.Insert(Pid("EXISTING"));
    return set;
  }
  // Copies in iteration order, so comparing two results checks the order of the identifiers as
  // well as their presence.
  static std::vector<QORPLMID> Items(const QOROmxOSet<QORPLMID>& set) { return {set.begin(), set.end()}; }
  int Lookups() const { return QORPlatformFaults::Calls(QORPlatformOp::QueryPLMIDByPhysicalId); }
};

TEST_F(ProdConfTest, InsertsResolvedMembersAndSendsOneGet) {
  // P2 comes before P1 and EXISTING is already in the set. The result is expected in identifier
  // order with EXISTING once, so the answer's order does not survive and a duplicate is absorbed.
  transport->SetDefault(Members({"P2", "P1", "EXISTING"}));
  QOROmxOSet<QORPLMID> set = Prefilled();
  std::string out;
  EXPECT_EQ(Run(set, out), S_OK);
  EXPECT_EQ(Items(set), (std::vector<QORPLMID>{Pid("EXISTING"), Pid("P1"), Pid("P2")}));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(trace.Lines().empty());
  // Three members, one look-up: the ids are gathered first and resolved together in a single
  // platform call.
  EXPECT_EQ(Lookups(), 1);

  QORWebRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, kBase + "PC1");
  EXPECT_EQ(request.body, "");
}

TEST_F(ProdConfTest, TracedLinesInOrderAndCountOnStandardOutput) {
  Trace(true);
  // P1 is listed twice. That gives three "id" lines and a printed 3, but only two "plmId" lines,
  // because the repeated id collapses before the look-up. The count line ends in 1, as "3" is one
  // character.
  const std::string answer = Members({"P1", "P2", "P1"});
  transport->SetDefault(answer);
  QOROmxOSet<QORPLMID> set;
  std::string out;
  EXPECT_EQ(Run(set, out), S_OK);
  EXPECT_EQ(out, "3");
  const std::vector<std::string> expected = {"",
                                             "Set the WebService path",
                                             "Read the Json and assert it's valid",
                                             "outputJson = [" + answer + "]",
                                             "Retrieve the values",
                                             kCountLabel + " = 1",
                                             "id = [P1]",
                                             "id = [P2]",
                                             "id = [P1]",
                                             "plmId.ToString() = P1",
                                             "plmId.ToString() = P2",
                                             "rc = S_OK",
                                             ""};
  EXPECT_EQ(trace.Texts(), expected);
  std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(lines.front().level, 1);
  EXPECT_EQ(lines.front().file, "QORCfgGetProductConfigurationWS.cpp");
  EXPECT_EQ(lines.front().object, "CfgMod");
  EXPECT_EQ(lines.front().method,
            "HRESULT QORCfgGetProductConfigurationWS::GetProdConfInfo(const QORUnicodeString&, QOROmxOSet<QORPLMID>&)");
  EXPECT_EQ(lines.back().level, 2);
  EXPECT_EQ(lines.back().file, "");
  // The exit line has no file but repeats the line number of the entry line, which is what pairs
  // the two.
  EXPECT_EQ(lines.back().line, lines.front().line);
  EXPECT_EQ(Items(set), (std::vector<QORPLMID>{Pid("P1"), Pid("P2")}));
}

// The count line gives the characters printf wrote, not the member count.
TEST_F(ProdConfTest, CountLineShowsCharactersWritten) {
  Trace(true);
  std::vector<std::string> ids;
  // Twelve members print "12", which is two characters, so the traced value is 2.
  for (int i = 0; i < 12; ++i) ids.push_back("P" + std::to_string(i));
  transport->SetDefault(Members(ids));
  QOROmxOSet<QORPLMID> set;
  std::string out;
  EXPECT_EQ(Run(set, out), S_OK);
  EXPECT_EQ(out, "12");
  EXPECT_TRUE(trace.Has(kCountLabel + " = 2"));
}

TEST_F(ProdConfTest, PerformanceScopeOpensAfterEntryAndClosesBeforeExit) {
  Trace(true);
  PLMCfgInTraceClass::SetPerfoActivated(true);
  transport->SetDefault(Members({"P1"}));
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(Run(set), S_OK);
  std::vector<std::string> texts = trace.Texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[1], "PERFO begin GetProdConfInfo");
  EXPECT_EQ(texts[texts.size() - 3], "rc = S_OK");
  EXPECT_EQ(texts[texts.size() - 2].rfind("PERFO end GetProdConfInfo ", 0), 0u) << texts[texts.size() - 2];
  EXPECT_EQ(trace.Lines().back().level, 2);

  // Performance tracing alone: the operation writes no line, its
  // performance line included, as every line but the error lines needs
  // tracing on; only the platform's scope notes its end.
  Trace(false);
  trace.Clear();
  EXPECT_EQ(Run(set), S_OK);
  for (const QORTraceLine& line : trace.Lines()) EXPECT_NE(line.object, "CfgMod") << line.text;
  texts = trace.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("PERFO end GetProdConfInfo ", 0), 0u) << texts[0];
}

// What the trace shows of the release order, on every way out: the result
// line, then the performance scope's end, then the exit line, with nothing
// between them. The release of the readers and the owned physical ids before
// the result line, and of the texts and the map after it, write nothing and
// are not observable here; ASan's leak check covers that they are released.
TEST_F(ProdConfTest, EveryWayOutEndsWithResultThenScopeThenExit) {
  struct Case {
    const char* name;
    std::string answer;
    HRESULT transportResult;
    HRESULT lookup;  // S_OK: no fault
    std::string resultLine;
  };
  // Each case leaves at a later or different stage: after the whole run, at the call, at the parse
  // and at the look-up. The look-up fault of 1 is expected as S_FALSE in the result line.
  const std::vector<Case> cases = {
      {"success", Members({"P1", "P2"}), S_OK, S_OK, "rc = S_OK"},
      {"call failure", "", QOR_E_WS_TIMEOUT, S_OK, "rc = QOR_E_WS_TIMEOUT"},
      {"parse failure", "{", S_OK, S_OK, "rc = E_FAIL"},
      {"look-up failure", Members({"P1"}), S_OK, 1, "rc = S_FALSE"},
  };
  Trace(true);
  PLMCfgInTraceClass::SetPerfoActivated(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before Fail, since it would otherwise wipe the fault just set. It also removes
    // the fault left by the previous case.
    QORPlatformFaults::Reset();
    if (c.lookup != S_OK) Fail(QORPlatformOp::QueryPLMIDByPhysicalId, c.lookup);
    transport->SetDefault(c.answer, c.transportResult);
    trace.Clear();
    QOROmxOSet<QORPLMID> set;
    Run(set);
    const std::vector<QORTraceLine> lines = trace.Lines();
    ASSERT_GE(lines.size(), 5u);
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 3].text, c.resultLine);
    EXPECT_EQ(lines[n - 2].text.rfind("PERFO end GetProdConfInfo ", 0), 0u) << lines[n - 2].text;
    EXPECT_EQ(lines[n - 1].level, 2);  // exit line
    // Covers every line before the last three, so together with the check above the scope is shown
    // to end once and not early.
    for (size_t i = 0; i + 3 < n; ++i) EXPECT_NE(lines[i].text.rfind("PERFO end", 0), 0u) << i;
  }
  // An exception passes through: no result line, the scope still ends before
  // the exit line.
  QORPlatformFaults::Reset();
  trace.Clear();
  // The resolver runs inside the look-up, so the throw comes after the request and the parse have
  // succeeded.
  QORPlatformIdentifiers::SetResolver([](const QORUnicodeString&) -> QORPLMID { throw std::runtime_error("boom"); });
  transport->SetDefault(Members({"P1"}));
  QOROmxOSet<QORPLMID> set;
  EXPECT_THROW(Run(set), std::runtime_error);
  testing::internal::GetCapturedStdout();
  const std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].text.rfind("PERFO end GetProdConfInfo ", 0), 0u);
  EXPECT_EQ(lines.back().level, 2);
}

TEST_F(ProdConfTest, NoMembersStillLooksUpOnce) {
  Trace(true);
  // In turn: no "member" key, an empty array, an object and a string where the array belongs, an
  // array whose elements are not objects, and a key with other letter case. An object inside a
  // nested array is not picked up either. None of these is an error; each counts as zero members.
  const char* answers[] = {"{}",
                           "{\"member\":[]}",
                           "{\"member\":{\"id\":\"P1\"}}",
                           "{\"member\":\"P1\"}",
                           "{\"member\":[\"P1\",1,null,[{\"id\":\"P1\"}]]}",
                           "{\"Member\":[{\"id\":\"P1\"}]}"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    QORPlatformFaults::Reset();
    trace.Clear();
    transport->SetDefault(answer);
    QOROmxOSet<QORPLMID> set = Prefilled();
    std::string out;
    EXPECT_EQ(Run(set, out), S_OK);
    EXPECT_EQ(out, "0");
    // The printed "0" is one character, so the count line ends in 1 even with no members.
    EXPECT_TRUE(trace.Has(kCountLabel + " = 1"));
    // The look-up is called with an empty map too, so its failure would matter even for an answer
    // without members.
    EXPECT_EQ(Lookups(), 1);
    EXPECT_EQ(Items(set), Items(Prefilled()));
  }
}

// Each distinct physical id enters the map once: the look-up resolves it once.
TEST_F(ProdConfTest, RepeatedIdIsResolvedAndInsertedOnce) {
  std::map<std::string, int> resolved;
  // Counts each resolution and then returns the identifier made from the same text, so only the
  // number of calls is being observed.
  QORPlatformIdentifiers::SetResolver([&](const QORUnicodeString& pid) {
    ++resolved[std::string(pid.View())];
    return QORPLMID::FromPhysicalId(pid);
  });
  transport->SetDefault(Members({"P1", "P2", "P1", "P1"}));
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(Run(set), S_OK);
  EXPECT_EQ(resolved, (std::map<std::string, int>{{"P1", 1}, {"P2", 1}}));
  EXPECT_EQ(set.Size(), 2);
}

// More members than the texts read ahead, repeats nearer and farther than
// that: every "id" line in answer order, each identifier once, in the order
// of first appearance.
TEST_F(ProdConfTest, ManyMembersTracedInOrderAndKeyedOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("M" + std::to_string(i % 13 == 12 ? 3 : i % 13));
  Trace(true);
  transport->SetDefault(Members(ids));
  QOROmxOSet<QORPLMID> set;
  std::string out;
  EXPECT_EQ(Run(set, out), S_OK);
  std::vector<std::string> idLines, idsTraced, firstSeen;
  for (const std::string& text : trace.Texts()) {
    if (text.rfind("id = [", 0) == 0) idLines.push_back(text);
    if (text.rfind("plmId.ToString() = ", 0) == 0) idsTraced.push_back(text.substr(19));
  }
  std::vector<std::string> expectedLines;
  for (const std::string& id : ids) {
    expectedLines.push_back("id = [" + id + "]");
    if (std::find(firstSeen.begin(), firstSeen.end(), id) == firstSeen.end()) firstSeen.push_back(id);
  }
  EXPECT_EQ(idLines, expectedLines);
  EXPECT_EQ(idsTraced, firstSeen);
  EXPECT_EQ(set.Size(), 12);
}

// The id is read as text; a member without one contributes the empty text,
// which the stand-in resolves to the null identifier, and that is inserted.
TEST_F(ProdConfTest, IdsReadAsTextWhateverTheirType) {
  // Six members give four identifiers. The missing id, the null and the nested object all read as
  // the empty text and collapse into one null identifier, which sorts first.
  transport->SetDefault(
      "{\"member\":[{\"id\":42},{\"id\":true},{\"other\":\"P9\"},{\"id\":null},{\"id\":{\"a\":1}},{\"id\":\"P1\"}]}");
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(Run(set), S_OK);
  EXPECT_EQ(Items(set), (std::vector<QORPLMID>{QORPLMID_Null, Pid("42"), Pid("P1"), Pid("true")}));
}

TEST_F(ProdConfTest, LookupFailureGivesSFalseAndLeavesTheSet) {
  // 1 and 7 are not negative, so they would pass a "result >= 0" test. They still count as
  // failures: anything but S_OK from the look-up is turned into S_FALSE.
  for (HRESULT lookup : {HRESULT(1), HRESULT(7), QOR_HR(0x80045678u)}) {
    for (bool traced : {false, true}) {
      SCOPED_TRACE(std::to_string(lookup) + (traced ? " traced" : " untraced"));
      QORPlatformFaults::Reset();
      Fail(QORPlatformOp::QueryPLMIDByPhysicalId, lookup);
      Trace(traced);
      trace.Clear();
      transport->SetDefault(Members({"P1", "P2"}));
      QOROmxOSet<QORPLMID> set = Prefilled();
      EXPECT_EQ(Run(set), S_FALSE);
      EXPECT_EQ(Items(set), Items(Prefilled()));
      // The look-up message begins with "ERROR:" but is written as an ordinary trace line. It
      // therefore appears only with tracing on, unlike the call and parse errors.
      EXPECT_TRUE(trace.Errors().empty());
      if (traced) {
        EXPECT_TRUE(trace.Has("ERROR: QORAdpQueryPLMIDByPhysicalId failed"));
        EXPECT_EQ(trace.Texts()[trace.Texts().size() - 2], "rc = S_FALSE");
      } else {
        EXPECT_TRUE(trace.Lines().empty());
      }
    }
  }
}

TEST_F(ProdConfTest, CallAndParseFailuresWriteTheirErrorLinesUntraced) {
  const HRESULT kErr = QOR_HR(0x80045678u);
  struct Case {
    const char* name;
    std::string answer;
    HRESULT transportResult;
    const char* message;
    HRESULT rc;
  };
  // The call case carries a valid body with a failing result, so the body must be ignored. The
  // truncated one is cut after 30 characters, just past the opening quote of the first id. The
  // last has one closing brace too many, so a complete object followed by extra text is refused as
  // well.
  const std::vector<Case> cases = {
      {"call", Members({"P1"}), kErr, "ERROR: CallWebService failed", kErr},
      {"empty answer", "", S_OK, "ERROR: Parse failed", E_FAIL},
      {"truncated", Members({"P1", "P2"}).substr(0, 30), S_OK, "ERROR: Parse failed", E_FAIL},
      {"not JSON", "member: P1", S_OK, "ERROR: Parse failed", E_FAIL},
      {"root array", "[{\"member\":[{\"id\":\"P1\"}]}]", S_OK, "ERROR: Parse failed", E_FAIL},
      {"root string", "\"P1\"", S_OK, "ERROR: Parse failed", E_FAIL},
      {"too deep", Deep(5000), S_OK, "ERROR: Parse failed", E_FAIL},
      {"trailing text", Members({"P1"}) + "}", S_OK, "ERROR: Parse failed", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QORPlatformFaults::Reset();
    trace.Clear();
    transport->SetDefault(c.answer, c.transportResult);
    QOROmxOSet<QORPLMID> set = Prefilled();
    std::string out;
    EXPECT_EQ(Run(set, out), c.rc);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Items(set), Items(Prefilled()));
    EXPECT_EQ(trace.Errors(), std::vector<std::string>{c.message});
    // One error takes two lines, a heading and the message; Errors() gives just the message.
    EXPECT_EQ(trace.Lines().size(), 2u);
    EXPECT_EQ(Lookups(), 0);
  }
}

TEST_F(ProdConfTest, FailuresTracedEndWithTheirResultLine) {
  Trace(true);
  transport->SetDefault("", QOR_HR(0x80098303u));
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(Run(set), QOR_HR(0x80098303u));
  // Ordinary() leaves out the error lines and the empty entry and exit lines. The numeric result
  // is traced under its name because its value matches QOR_E_WS_TIMEOUT.
  EXPECT_EQ(trace.Ordinary(), (std::vector<std::string>{"Set the WebService path", "rc = QOR_E_WS_TIMEOUT"}));

  trace.Clear();
  transport->SetDefault("{");
  EXPECT_EQ(Run(set), E_FAIL);
  EXPECT_EQ(trace.Ordinary(), (std::vector<std::string>{"Set the WebService path",
                                                        "Read the Json and assert it's valid", "rc = E_FAIL"}));
}

TEST_F(ProdConfTest, IdTextIsPercentEncodedIntoOnePathSegment) {
  struct Case {
    std::string id;
    std::string sent;
  };
  // Letters, digits and -_~. stay, and other bytes become %XX one by one, so a two-byte UTF-8
  // character gives two groups. A percent sign is encoded too: "%2F" becomes "%252F" and cannot
  // turn into a slash when decoded. "." and ".." are encoded whole because URL handling treats
  // them as path steps, while "..." and the dots of "../x" are kept. The case with a zero byte
  // passes its length, as the literal alone would end at that byte.
  const std::vector<Case> cases = {
      {"ABC", "ABC"},
      {"", ""},
      {"az-09_~Z.", "az-09_~Z."},
      {"a/b", "a%2Fb"},
      {"x?y=1&z", "x%3Fy%3D1%26z"},
      {"x#frag", "x%23frag"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"a b\tc", "a%20b%09c"},
      {"../x", "..%2Fx"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"PC.1", "PC.1"},
      {"A:B", "A%3AB"},
      {"\\x", "%5Cx"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"a\r\nHost: x", "a%0D%0AHost%3A%20x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // OnlyRequest expects exactly one request, so those of earlier cases have to go first.
    transport->ClearRequests();
    QOROmxOSet<QORPLMID> set;
    std::string out;
    Run(set, out, QORUnicodeString(c.id));
    EXPECT_EQ(OnlyRequest().path, kBase + c.sent);
  }
}

TEST_F(ProdConfTest, TestProviderDoesNotSkipTheRequest) {
  // With this switch on, IsUnique answers without a request; this operation still sends one.
  QORCfgInfraServices::SetTSTProvider(true);
  transport->SetDefault(Members({"P1"}));
  QOROmxOSet<QORPLMID> set;
  EXPECT_EQ(Run(set), S_OK);
  EXPECT_EQ(OnlyRequest().path, kBase + "PC1");
  EXPECT_EQ(Items(set), std::vector<QORPLMID>{Pid("P1")});
}

// Per member, in turn: its text is read, its identifier made and keyed (the
// texts may be read ahead, the identifiers are not made ahead), so at the
// k-th "id" line the identifiers of the k-1 members before exist and no more.
TEST_F(ProdConfTest, EachMemberIsKeyedAtItsTurn) {
  const std::vector<std::string> ids = {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')};
  const QORUnicodeString sample(ids[0]);
  const QORPLMID made = QORPLMID::FromPhysicalId(sample);
  const std::size_t recordSize = t_lastSize;  // the identifier's record, text included
  ASSERT_GT(recordSize, ids[0].size() + 1);

  Trace(true);
  transport->SetDefault(Members(ids));
  std::vector<int> madeAtIdLine;
  PLMCfgInTraceClass::SetSink([&](const QORTraceLine& line) {
    if (line.text.rfind("id = [", 0) == 0) madeAtIdLine.push_back(t_counted);
  });
  QOROmxOSet<QORPLMID> set;
  std::string out;
  t_counted = 0;
  t_countedSize = recordSize;
  const HRESULT rc = Run(set, out);
  t_countedSize = 0;
  EXPECT_EQ(rc, S_OK);
  EXPECT_EQ(madeAtIdLine, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(set.Size(), 3);
}

// An exception from the look-up passes through: exit line, no result line,
// nothing inserted (ASan reports a leak of the owned physical ids).
TEST_F(ProdConfTest, ExceptionPassesThroughWithExitLine) {
  Trace(true);
  QORPlatformIdentifiers::SetResolver([](const QORUnicodeString&) -> QORPLMID { throw std::runtime_error("boom"); });
  transport->SetDefault(Members({"P1", "P2"}));
  QOROmxOSet<QORPLMID> set = Prefilled();
  EXPECT_THROW(Run(set), std::runtime_error);
  testing::internal::GetCapturedStdout();  // Run's capture was left open by the throw
  // Identifiers reach the caller's set only after the whole look-up has succeeded, so a throw
  // leaves it as it was.
  EXPECT_EQ(Items(set), Items(Prefilled()));
  EXPECT_EQ(trace.Lines().back().level, 2);
  for (const std::string& text : trace.Texts()) EXPECT_EQ(text.rfind("rc = ", 0), std::string::npos) << text;
}
}  // namespace
