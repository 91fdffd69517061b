// Fixtures shared by the tests: a recorded trace, a scripted transport and a
// platform reset between tests, a recorded platform log, and throw-away
// secrets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "QORCfgWebServices.h"
#include "QORLoopback.h"
#include "QORPLMID.h"
#include "QORPlatformFaults.h"
#include "QORScriptedTransport.h"

// Records every trace line written while it is installed.
class QORTraceRecorder {
 public:
  void Install();
  void Uninstall();
  std::vector<QORTraceLine> Lines() const;
  void Clear();
  // Texts of all lines, in order.
  std::vector<std::string> Texts() const;
  // Messages of the error pairs (the line after each GetError() line).
  std::vector<std::string> Errors() const;
  // Texts of level-0 lines that are not part of an error pair.
  std::vector<std::string> Ordinary() const;
  bool Has(const std::string& text) const;

 private:
  mutable std::mutex _mutex;
  std::vector<QORTraceLine> _lines;
};

// Resets the platform before each test: no faults, tracing off, no test
// provider, an empty attribute store, the default resolver, a fresh scripted
// transport, and a trace recorder.
class QORPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Turns tracing on or off for the rest of the test.
  void Trace(bool on) { PLMCfgInTraceClass::SetActivated(on); }
  void Fail(QORPlatformOp op, HRESULT hr, int skip = 0, int times = -1) {
    QORPlatformFault f;
    f.result = hr;
    f.skip = skip;
    f.times = times;
    QORPlatformFaults::Set(op, f);
  }
  // The only recorded request; fails the test when there is not exactly one.
  QORWebRequest OnlyRequest() const;

  std::shared_ptr<QORScriptedTransport> transport;
  QORTraceRecorder trace;
};

// Records the platform log of each test and, unless made with `tracing`
// false, its trace lines with tracing on (a test may then install `trace`
// itself). After each test: tracing off, the platform's own log and trace
// sinks, no transport.
class QORRecordedTest : public ::testing::Test {
 protected:
  explicit QORRecordedTest(bool tracing = true) : _tracing(tracing) {}
  void SetUp() override;
  void TearDown() override;

  // The log lines so far ("component: message"), in order.
  std::vector<std::string> Log() const;
  // Whether a log line holds `text`.
  bool LogMentions(const std::string& text) const;

  QORTraceRecorder trace;

 private:
  const bool _tracing;
  mutable std::mutex _logMutex;
  std::vector<std::string> _log;
};

// Sets no_proxy and NO_PROXY to `hosts`, so that loopback traffic does not
// go through a proxy of the environment.
void QORBypassProxies(const char* hosts);

// `bytes` random bytes in lowercase hex: a throw-away secret that no test
// fixture holds.
std::string QORRandomHex(size_t bytes = 8);

inline QORPLMID Pid(const char* pid) { return QORPLMID::FromPhysicalId(pid); }
// A list of the identifiers of `pids`, in order.
inline QORListValQORPLMID Ids(const std::vector<const char*>& pids) {
  QORListValQORPLMID ids;
  for (const char* pid : pids) ids.Append(Pid(pid));
  return ids;
}
