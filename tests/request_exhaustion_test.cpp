// Memory running out while an operation builds its request: the caller gets
// std::bad_alloc (after the exit line) or the request goes out whole; a
// request short of a member is never sent.
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORTestSupport.h"

// Fails the chosen allocation of this thread while counting is on.
namespace {
thread_local bool t_counting = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;  // 0: none fails
}  // namespace

bool QORTestAllocation(std::size_t) noexcept { return !(t_counting && ++t_count == t_failAt); }
#include "QORReplacedNew.h"

namespace {
// This file expects every once-per-process switch off.
const bool kSwitchesOff = unsetenv("ODT_404_ERROR") == 0 && unsetenv("ODT_USE_CF") == 0;

// One operation that builds a request body. The inputs are made afresh for
// every call, outside the counted span.
struct BodyCase {
  const char* name;
  std::function<std::function<HRESULT()>()> prepare;
};

std::vector<BodyCase> Cases() {
  return {
      {"GetDictionaries",
       [] {
         auto out = std::make_shared<QORListValQORPLMID>();
         return [out] { return QORCfgConfiguredEntityWebServices::GetDictionaries(Pid("E1"), *out); };
       }},
      {"GetInfo (vectors)",
       [] {
         auto in = std::make_shared<QORListValQORPLMID>(Ids({"E1", "E2"}));
         auto entities = std::make_shared<std::vector<QORCfgConfiguredEntityInfo>>();
         auto dictionaries = std::make_shared<std::vector<QORCfgDictionaryInfo>>();
         return [=] { return QORCfgConfiguredEntityWebServices::GetInfo(*in, *entities, *dictionaries); };
       }},
      {"GetInfo (lists)",
       [] {
         auto in = std::make_shared<QORListValQORPLMID>(Ids({"E1", "E2"}));
         auto entities = std::make_shared<QORListValQORCfgConfiguredEntityInfo>();
         auto dictionaries = std::make_shared<QORListValQORCfgDictionaryInfo>();
         return [=] { return QORCfgConfiguredEntityWebServices::GetInfo(*in, *entities, *dictionaries); };
       }},
      {"InstancesBelongToFrozenEvolution",
       [] {
         auto in = std::make_shared<QORListValQORPLMID>(Ids({"I1", "I2"}));
         auto out = std::make_shared<QORListValQORBoolean>();
         return [=] {
           return static_cast<HRESULT>(QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(*in, *out));
         };
       }},
      {"GetAvailableDomains",
       [] {
         auto records = std::make_shared<std::vector<QORCfgFilterableInfo>>(2);
         (*records)[0].plmid = Pid("F1");
         (*records)[0].compiledForm = QORBinary(std::string("compiled one"));
         (*records)[1].plmid = Pid("F2");
         (*records)[1].compiledForm = QORBinary(std::string("compiled two"));
         return [=] { return static_cast<HRESULT>(QORCfgFilterableWebServices::GetAvailableDomains(*records)); };
       }},
  };
}

class RequestExhaustionTest : public QORPlatformTest {
 protected:
  struct Outcome {
    bool threw = false;
    HRESULT rc = S_OK;
    long allocations = 0;
  };
  Outcome Run(const BodyCase& c, long failAt) {
    std::function<HRESULT()> call = c.prepare();
    transport->ClearRequests();
    trace.Clear();
    Outcome outcome;
    t_count = 0;
    t_failAt = failAt;
    t_counting = true;
    try {
      outcome.rc = call();
    } catch (const std::bad_alloc&) {
      outcome.threw = true;
    }
    t_counting = false;
    outcome.allocations = t_count;
    return outcome;
  }
};

// The answer is empty, so that a call that gets its request out whole
// succeeds: a success therefore shows what was sent.
TEST_F(RequestExhaustionTest, EveryFailedAllocationEitherThrowsOrLeavesTheRequestWhole) {
  ASSERT_TRUE(kSwitchesOff);
  Trace(true);
  transport->SetDefault("");
  for (const BodyCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Run(c, 0);
    ASSERT_FALSE(whole.threw);
    ASSERT_EQ(whole.rc, S_OK);
    const std::string body = OnlyRequest().body;
    ASSERT_NE(body, "");
    ASSERT_GT(whole.allocations, 0);
    for (long n = 1; n <= whole.allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(whole.allocations));
      const Outcome outcome = Run(c, n);
      for (const QORWebRequest& sent : transport->Requests()) ASSERT_EQ(sent.body, body);
      const std::vector<QORTraceLine> lines = trace.Lines();
      bool resultLine = false;
      for (const QORTraceLine& line : lines) resultLine |= line.text.rfind("rc = ", 0) == 0;
      if (outcome.threw) {
        // No line at all: the entry line itself ran out, before the
        // operation began.
        if (!lines.empty()) {
          EXPECT_EQ(lines.back().level, 2) << "no exit line after the exception";
        }
        EXPECT_FALSE(resultLine);
      } else {
        // The failed allocation was one whose loss changes nothing the
        // caller sees (room made ahead, a trace line of the exit guard).
        EXPECT_EQ(outcome.rc, S_OK);
        EXPECT_EQ(transport->RequestCount(), 1u);
      }
    }
  }
}
}  // namespace
