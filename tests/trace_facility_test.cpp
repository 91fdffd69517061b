// The written form of trace lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {"printable and UTF-8 kept", "x ~ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "x ~ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // C1 controls as code points: U+0080, the 8-bit CSI U+009B, U+009F;
      // U+00A0 is the first code point past them.
      {"C1 controls",
       "\xC2\x80\xC2\x9B"
       "31m\xC2\x9F\xC2\xA0",
       "\\u{0080}\\u{009B}31m\\u{009F}\xC2\xA0"},
      {"bidirectional controls", "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9",
       "\\u{200E}\\u{200F}\\u{202A}\\u{202E}\\u{2066}\\u{2069}"},
      {"neighbours of the bidirectional controls kept", "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xAA"},
      // Bytes that are no UTF-8 (a raw 8-bit CSI, a cut or overlong sequence)
      // reach no terminal raw either.
      {"bytes outside UTF-8",
       "\x9B"
       "2J \xC2 \xE2\x80 \xC0\x9B \xED\xA0\x80",
       "\\x9B2J \\xC2 \\xE2\\x80 \\xC0\\x9B \\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WrittenLine("m\x1b"
                          "1",
                          c.in),
              "0\tunit.cpp\t7\tm\\x1B1\t" + c.out + "\n");
  }
}

// A destination never blocks the process, now or at a later write: only a
// regular file or a character device is taken.
TEST(TraceFacility, DestinationIsARegularFileOrACharacterDevice) {
  const std::string dir = ::testing::TempDir() + "trace_destination_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string lonely = dir + "/fifo-without-reader";
  const std::string read = dir + "/fifo-with-reader";
  ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(read.c_str(), 0600), 0);
  const int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string path;
    bool taken;
  };
  const Case cases[] = {
      {dir + "/trace.log", true}, {"/dev/null", true}, {lonely, false}, {read, false}, {dir, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PLMCfgInTraceClass::SetDestination(c.path), c.taken);
    PLMCfgInTraceClass::SetDestination("-");
  }
  close(reader);
  for (const std::string& p : {dir + "/trace.log", lonely, read}) std::remove(p.c_str());
  rmdir(dir.c_str());
}

}  // namespace
