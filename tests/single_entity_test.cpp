// IsUnique, HasConfigurationRevisions and the operation frame they run in.
#include <stdexcept>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORTestSupport.h"

namespace {
// The id follows "pid:" with no separator, and the query comes after it. It is a plain pointer, so
// one operand has to be made a std::string before text can be appended.
const char* kBase = "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";

class SingleEntityTest : public QORPlatformTest {
 protected:
  // A valid, simple identifier by default; tests that need another kind build their own object.
  QORStandInObject object{Pid("P1")};
};

struct AnswerCase {
  const char* answer;
  unsigned char unique;
  unsigned char revisions;
};

TEST_F(SingleEntityTest, AnswerIsNormalisedBeforeTheSearch) {
  // Quotes of both kinds and spaces are removed and letters lowered before the search, so the
  // second row is searched as {isuniqueindb:true,hasconfigurationrevision:true}. A tab stays
  // between colon and value, so that row finds no match. No match, or an empty answer, gives 0
  // with S_OK and not an error.
  const AnswerCase cases[] = {
      {"{\"isUniqueInDB\": true, \"hasConfigurationRevision\": true}", 1, 1},
      {"{ \"IsUniqueInDB\" :  TRUE , \"HASCONFIGURATIONREVISION\" : True }", 1, 1},
      {"{'isUniqueInDB':'true','hasConfigurationRevision':\"true\"}", 1, 1},
      {"{\"isUniqueInDB\": false, \"hasConfigurationRevision\": false}", 0, 0},
      {"{\"isUniqueInDB\":\ttrue}", 0, 0},  // only the space character is removed
      {"", 0, 0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    transport->SetDefault(c.answer);
    // 7 is neither possible answer, so a flag that was never written shows up.
    unsigned char unique = 7, revisions = 7;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, unique), S_OK);
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, revisions), S_OK);
    EXPECT_EQ(unique, c.unique);
    EXPECT_EQ(revisions, c.revisions);
  }
}

TEST_F(SingleEntityTest, SendsOneGetWithTheQueryAndNoBody) {
  unsigned char flag = 0;
  QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
  QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
  std::vector<QORWebRequest> requests = transport->Requests();
  // Stops the test before the indexing below if a request is missing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, std::string(kBase) + "P1?isUniqueInDB=1");
  EXPECT_EQ(requests[0].body, "");
  // Both operations use the same path; only the query tells the service which question is asked.
  EXPECT_EQ(requests[1].path, std::string(kBase) + "P1?hasConfigurationRevision=1");
}

TEST_F(SingleEntityTest, ObjectNotYetInDatabaseIsUniqueWithoutRevisionsAndNoRequest) {
  QORStandInObject unsaved(QORPLMID::Make("NEW1", 1, false));
  // Each flag starts at the opposite of its expected answer, so an operation that returns success
  // without writing it fails the test.
  unsigned char unique = 0, revisions = 1;
  // Any success code is accepted here, not just S_OK.
  EXPECT_GE(QORCfgConfiguredEntityWebServices::IsUnique(&unsaved, unique), 0);
  EXPECT_GE(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&unsaved, revisions), 0);
  EXPECT_EQ(unique, 1);
  EXPECT_EQ(revisions, 0);
  EXPECT_EQ(transport->RequestCount(), 0u);
}

TEST_F(SingleEntityTest, TestProviderAnswersWithoutRequest) {
  QORCfgInfraServices::SetTSTProvider(true);
  unsigned char unique = 0, revisions = 1;
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, unique), S_OK);
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, revisions), S_OK);
  EXPECT_EQ(unique, 1);
  EXPECT_EQ(revisions, 0);
  EXPECT_EQ(transport->RequestCount(), 0u);
  // The switch is tested before the object is asked for its identifier, so no platform call for it
  // is made.
  EXPECT_EQ(QORPlatformFaults::Calls(QORPlatformOp::GetPLMID), 0);
}

// Every failure leaves the caller's flag as it was, with the inner and the
// outer error message, and returns the failing call's result.
TEST_F(SingleEntityTest, FailuresLeaveTheFlagAndReportBothMessages) {
  const HRESULT kErr = QOR_HR(0x80041234u);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QORBaseUnknown* object;
    HRESULT rc;
    std::string inner;
  };
  QORStandInObject composite(QORPLMID::Make("C1", 2, true));
  // The cases follow the order of the steps: get the identifier, check that it is simple, check
  // remote use, call the service. A null object reports the same message as a failing GetPLMID but
  // returns E_INVALIDARG. The composite identifier passes the IsSimple call itself and is refused
  // for its answer, with E_UNEXPECTED.
  std::vector<Case> cases = {
      {"GetPLMID", [&] { Fail(QORPlatformOp::GetPLMID, kErr); }, &object, kErr, "ERROR: GetPLMID failed"},
      {"not a client object", [] {}, nullptr, E_INVALIDARG, "ERROR: GetPLMID failed"},
      {"IsSimple", [&] { Fail(QORPlatformOp::IsSimple, kErr); }, &object, kErr, "ERROR: QORPLMID::IsSimple FAILED. "},
      {"not simple", [] {}, &composite, E_UNEXPECTED, "ERROR: QORPLMID::IsSimple is FALSE. "},
      {"IsValidForRemoteUsage", [&] { Fail(QORPlatformOp::IsValidForRemoteUsage, kErr); }, &object, kErr,
       "ERROR: IsValidForRemoteUsage failed"},
      {"CallWebService", [&] { transport->SetDefault("", kErr); }, &object, kErr,
       std::string("ERROR: CallWebService ") + kBase + "P1?isUniqueInDB=1 failed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and answer go back to the good state first, then arrange breaks one thing. The other
    // order would overwrite the failing answer of the CallWebService case.
    QORPlatformFaults::Reset();
    transport->SetDefault("{\"isUniqueInDB\":true,\"hasConfigurationRevision\":true}");
    c.arrange();
    trace.Clear();
    unsigned char flag = 7;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(c.object, flag), c.rc);
    EXPECT_EQ(flag, 7);
    // The inner message comes first because it is written where the failure occurs, before the
    // outer operation sees the result.
    EXPECT_EQ(trace.Errors(), (std::vector<std::string>{c.inner, "ERROR: CallInternalGetInfo IsUnique failed"}));

    trace.Clear();
    // The fault set by arrange is still in force, so this call fails at the same step.
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(c.object, flag), c.rc);
    EXPECT_EQ(flag, 7);
    // The inner text is not compared here, since the CallWebService message contains the query,
    // which differs from that of IsUnique.
    ASSERT_EQ(trace.Errors().size(), 2u);
    EXPECT_EQ(trace.Errors()[1], "ERROR: CallInternalGetInfo HasConfigurationRevision failed");
  }
}

TEST_F(SingleEntityTest, TracingOffWritesOnlyErrorLines) {
  Fail(QORPlatformOp::GetPLMID, E_FAIL);
  unsigned char flag = 0;
  QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
  std::vector<QORTraceLine> lines = trace.Lines();
  // Two errors, inner and outer, each with a heading line and a message line that share one source
  // line number.
  ASSERT_EQ(lines.size(), 4u);
  for (const QORTraceLine& l : lines) {
    EXPECT_EQ(l.level, 0);
    EXPECT_EQ(l.method, "");  // SetMethod was not called
    EXPECT_EQ(l.file, "QORCfgConfiguredEntityWebServices.cpp");
  }
  EXPECT_EQ(lines[0].text, PLMCfgInTraceClass::GetError());
  EXPECT_EQ(lines[0].line, lines[1].line);
}

TEST_F(SingleEntityTest, TracingOnWritesTheWholeFrame) {
  Trace(true);
  transport->SetDefault("{\"isUniqueInDB\": true}");
  unsigned char flag = 0;
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, flag), S_OK);
  std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_GE(lines.size(), 4u);

  // Outer entry, inner frame, outer value, result and exit lines.
  EXPECT_EQ(lines.front().level, 1);
  EXPECT_EQ(lines.front().file, "QORCfgConfiguredEntityWebServices.cpp");
  EXPECT_EQ(lines.back().level, 2);
  EXPECT_EQ(lines.back().file, "");
  // The exit line names no file, so the line number ties it to its entry.
  EXPECT_EQ(lines.back().line, lines.front().line);
  EXPECT_EQ(lines[lines.size() - 2].text, "rc = S_OK");
  EXPECT_EQ(lines[lines.size() - 3].text, "out_Result = TRUE");

  // The answer is traced twice: as received, and after normalising, which is the text that is
  // searched.
  std::vector<std::string> expectedInner = {
      "CurrentPLMID = [P1]",
      std::string("url = [") + kBase + "P1?isUniqueInDB=1]",
      "out_json = [{\"isUniqueInDB\": true}]",
      "read the returned json",
      "out_json = [{isuniqueindb:true}]",
      "rc = S_OK",
  };
  std::vector<std::string> ordinary = trace.Ordinary();
  // The two extra lines are the outer operation's own value and result. The check also keeps
  // begin() + 6 within range.
  ASSERT_EQ(ordinary.size(), expectedInner.size() + 2);
  EXPECT_EQ(std::vector<std::string>(ordinary.begin(), ordinary.begin() + 6), expectedInner);
  EXPECT_NE(lines.front().method.find("IsUnique"), std::string::npos);
  EXPECT_NE(lines[1].method.find("CallInternalGetInfo"), std::string::npos);
}

TEST_F(SingleEntityTest, NullIdentifierValueLineAndUnnamedResultCode) {
  Trace(true);
  const HRESULT kUnnamed = QOR_HR(0x80001234u);
  QORStandInObject nullObject{QORPLMID()};
  // Not reached by the first call, which stops at IsSimple; it decides the result of the second
  // one.
  transport->SetDefault("", kUnnamed);
  unsigned char flag = 0;
  // A null identifier is simple in no way: the call stops at IsSimple.
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&nullObject, flag), E_UNEXPECTED);
  EXPECT_TRUE(trace.Has("CurrentPLMID = [ QORPLMID_Null ]"));

  trace.Clear();
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, flag), kUnnamed);
  // A result code without a known name is traced as a decimal number.
  EXPECT_TRUE(trace.Has("rc = " + std::to_string(static_cast<long>(kUnnamed))));
}

TEST_F(SingleEntityTest, ExceptionFromThePlatformStillWritesTheExitLine) {
  Trace(true);
  // Throws from inside the transport, below both frames, so both have to be unwound.
  transport->SetHandler(
      [](const QORWebRequest&) -> QORScriptedTransport::Reply { throw std::runtime_error("transport exploded"); });
  unsigned char flag = 5;
  EXPECT_THROW(QORCfgConfiguredEntityWebServices::IsUnique(&object, flag), std::runtime_error);
  EXPECT_EQ(flag, 5);
  std::vector<QORTraceLine> lines = trace.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 1].level, 2);
  EXPECT_EQ(lines[lines.size() - 2].level, 2);  // inner and outer exit lines
  // Exit lines are written during unwinding, but result lines need a normal return, so neither
  // frame leaves one.
  for (const QORTraceLine& l : lines) EXPECT_EQ(l.text.rfind("rc = ", 0), std::string::npos);
}

// Calls the marker directly through the linked code, without loading the library at run time.
TEST(LibraryRuntime, MarkerReturnsOne) { EXPECT_EQ(VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices(), 1); }
}  // namespace
