/*
 * Puts the platform into a known state around each test and records what it writes meanwhile.
 * SetUp() installs sinks that append to the fixture's own lists, and TearDown() withdraws them
 * before those lists are destroyed. Appending and copying happen under a mutex, and the filters
 * and searches then work on a copy without holding it.
 */
#include "QORTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "QORSystem.h"

void QORTraceRecorder::Install() {
  PLMCfgInTraceClass::SetSink(
      [this](const QORTraceLine& line) {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line);
      },
      true);
}

void QORTraceRecorder::Uninstall() { PLMCfgInTraceClass::SetSink(nullptr); }

std::vector<QORTraceLine> QORTraceRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lines;
}

void QORTraceRecorder::Clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _lines.clear();
}

std::vector<std::string> QORTraceRecorder::Texts() const {
  std::vector<std::string> out;
  for (const QORTraceLine& l : Lines()) out.push_back(l.text);
  return out;
}

std::vector<std::string> QORTraceRecorder::Errors() const {
  std::vector<std::string> out;
  std::vector<QORTraceLine> lines = Lines();
  const std::string error = PLMCfgInTraceClass::GetError();
  const std::string indent = PLMCfgInTraceClass::GetErrorIndent();
  // Written as `i + 1 < size` because `size() - 1` would wrap around on an empty list. An error
  // line at the very end has no message and is left out.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // An error line followed by the indent and "a" yields "a". The extra step then passes over the
    // message, so it cannot start another pair.
    if (lines[i].text == error && lines[i + 1].text.compare(0, indent.size(), indent) == 0) {
      out.push_back(lines[i + 1].text.substr(indent.size()));
      ++i;
    }
  }
  return out;
}

std::vector<std::string> QORTraceRecorder::Ordinary() const {
  std::vector<std::string> out;
  std::vector<QORTraceLine> lines = Lines();
  const std::string error = PLMCfgInTraceClass::GetError();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Drops the error line and whatever follows it, without checking the indent as Errors() does.
    // If the error line is last, the extra step just ends the loop.
    if (lines[i].text == error) {
      ++i;
      continue;
    }
    if (lines[i].level == 0) out.push_back(lines[i].text);
  }
  return out;
}

bool QORTraceRecorder::Has(const std::string& text) const {
  for (const QORTraceLine& l : Lines()) {
    if (l.text == text) return true;
  }
  return false;
}

void QORPlatformTest::SetUp() {
  QORPlatformFaults::Reset();
  PLMCfgInTraceClass::SetActivated(false);
  PLMCfgInTraceClass::SetPerfoActivated(false);
  QORCfgInfraServices::SetTSTProvider(false);
  QORCfgModelServices::ClearAttributes();
  QORPlatformIdentifiers::SetResolver(nullptr);
  transport = std::make_shared<QORScriptedTransport>();
  QORCfgWebServices::SetTransport(transport);
  // Installed last, so that lines written during the reset stay out of the record.
  trace.Install();
}

void QORPlatformTest::TearDown() {
  // The sink holds a pointer to `trace`, so it has to go while the fixture still exists.
  trace.Uninstall();
  QORCfgWebServices::SetTransport(nullptr);
  QORPlatformFaults::Reset();
  PLMCfgInTraceClass::SetActivated(false);
  QORCfgInfraServices::SetTSTProvider(false);
  QORPlatformIdentifiers::SetResolver(nullptr);
}

QORWebRequest QORPlatformTest::OnlyRequest() const {
  std::vector<QORWebRequest> requests = transport->Requests();
  // EXPECT lets the function go on and return a value, which gtest's ASSERT forms do not allow
  // here; an empty list therefore gives a default request instead of reaching front().
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? QORWebRequest() : requests.front();
}

void QORRecordedTest::SetUp() {
  QORPlatformLog::SetSink([this](const std::string& component, const std::string& message) {
    std::lock_guard<std::mutex> lock(_logMutex);
    _log.push_back(component + ": " + message);
  });
  // The recorder is in place before tracing goes on, so the first line is caught; TearDown()
  // undoes the two in reverse order.
  if (_tracing) {
    trace.Install();
    PLMCfgInTraceClass::SetActivated(true);
  }
}

void QORRecordedTest::TearDown() {
  PLMCfgInTraceClass::SetActivated(false);
  trace.Uninstall();
  QORCfgWebServices::SetTransport(nullptr);
  QORPlatformLog::SetSink({});
}

std::vector<std::string> QORRecordedTest::Log() const {
  std::lock_guard<std::mutex> lock(_logMutex);
  return _log;
}

bool QORRecordedTest::LogMentions(const std::string& text) const {
  for (const std::string& line : Log()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Sets both spellings because programs differ in which one they read. Existing values are
// overwritten, and the change lasts for the rest of the process.
void QORBypassProxies(const char* hosts) {
  setenv("no_proxy", hosts, 1);
  setenv("NO_PROXY", hosts, 1);
}

std::string QORRandomHex(size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    // One byte gives two digits, high half first: 0xa7 becomes "a7", and the default of 8 bytes
    // gives 16 characters.
    const unsigned b = random() & 0xFFu;
    out += kDigits[b >> 4];
    out += kDigits[b & 15u];
  }
  return out;
}
