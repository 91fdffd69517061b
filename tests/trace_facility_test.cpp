// The written form of trace lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "PLMCfgInTraceClass.h"

namespace {

std::string WrittenLine(const std::string& method, const std::string& text) {
  const std::string path = ::testing::TempDir() + "trace_facility_test.log";
  std::remove(path.c_str());
  EXPECT_TRUE(PLMCfgInTraceClass::SetDestination(path));
  PLMCfgInTraceClass trace("Test", "");
  trace.SetMethod(method.c_str());
  trace.beginTrace(0) << text.c_str();
  trace.endTraceWithLineNumber(0, 7, "/src/unit.cpp");
  trace.RemoveMethod();
  PLMCfgInTraceClass::SetDestination("-");
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Answer texts reach trace fields; none of their control bytes may reach the
// reader of the trace raw.
TEST(TraceFacility, EscapesEveryControlByteInFields) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"separators", "a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"},
      {"terminal escape", "\x1b[31mred\x1b]0;title\x07", "\\x1B[31mred\\x1B]0;title\\x07"},
      {"other C0 and DEL", std::string("\x01\x08\x0b\x0c\x1f\x7f", 6), "\\x01\\x08\\x0B\\x0C\\x1F\\x7F"},
      {"printable and UTF-8 kept", "x ~ \xC3\xA9", "x ~ \xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WrittenLine("m\x1b"
                          "1",
                          c.in),
              "0\tunit.cpp\t7\tm\\x1B1\t" + c.out + "\n");
  }
}

}  // namespace
