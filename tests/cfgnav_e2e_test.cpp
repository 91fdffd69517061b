// cfgnav end to end: the built binary run as a process, the way scripts run
// it, against its embedded demo server and against a loopback server that
// records every request and answers from a script.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORChildProcess.h"
#include "QORHttplibServer.h"
#include "QORLoopback.h"
#include "QORTestSupport.h"
#include "QORVersion.h"

namespace {

const char* const kInfoPath = "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";
const char* const kContextPath =
    "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";
const char* const kFrozenPath = "/resources/modeler/configuration/navigationServices/instancesBelongToFrozenEvolution";
const char* const kDomainsPath = "/resources/modeler/configuration/expressionServices/getAvailableDomains";
const char* const kMembersPath = "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/";

using Result = QORChildResult;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A started cfgnav process with its standard output and error. The
// environment is the test's, without the library's and the platform's
// variables, plus `env` ("NAME=value").
class Process : public QORChildProcess {
 public:
  explicit Process(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : QORChildProcess(CFGNAV_BINARY, args, QORChildEnvironment(env, {"QOR_", "ODT_"})) {}
};

Result RunCfgnav(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return Process(args, env).Wait();
}

// A loopback HTTP/1.1 server that records method, target and body of every
// request (GET bodies included) and answers from a handler. One connection
// at a time, closed after each answer.
class RecordingServer {
 public:
  using Request = QORRawRequest;
  struct Reply {
    Reply(int s, std::string b, std::string r = "", int delay = 0)
        : status(s), body(std::move(b)), raw(std::move(r)), delayMs(delay) {}
    int status;
    std::string body;
    std::string raw;  // when set, sent as is instead of a response
    int delayMs;
    int trickleMs = 0;  // when set, the response goes in ten parts this far apart
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit RecordingServer(Handler handler)
      : _handler(std::move(handler)), _listener([this](int c, int) { Serve(c); }) {}
  std::string Url() const { return _listener.Url(); }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }

 private:
  void Serve(int c) {
    const Request req = QORReadRawRequest(c);
    if (!req.hasHead) return;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _requests.push_back(req);
    }
    const Reply r = _handler(req);
    if (r.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    const std::string out = !r.raw.empty() ? r.raw : QORJsonResponse(r.status, r.body);
    if (!r.trickleMs) {
      QORSendAll(c, out);
      return;
    }
    const size_t part = out.size() / 10 + 1;
    for (size_t sent = 0; sent < out.size(); sent += part) {
      if (sent) std::this_thread::sleep_for(std::chrono::milliseconds(r.trickleMs));
      if (!QORSendAll(c, out.substr(sent, part))) break;
    }
  }

  Handler _handler;
  mutable std::mutex _mutex;
  std::vector<Request> _requests;
  QORLoopbackListener _listener;  // last: stopped before what Serve uses
};

std::string Describe(const std::vector<std::string>& args) {
  std::string s = "cfgnav";
  for (const auto& a : args) s += " " + a;
  return s;
}

// ---------------------------------------------------------------------------

struct Expect {
  std::vector<std::string> args;
  std::string out;  // the JSON line, without its line end
  int status;
};

// Runs each case against the server it names, else with --demo.
void CheckEmbedded(const std::vector<Expect>& cases, const std::vector<std::string>& env = {}) {
  for (const Expect& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--server") == args.end()) args.insert(args.begin(), "--demo");
    const Result r = RunCfgnav(args, env);
    EXPECT_EQ(r.status, c.status) << Describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << Describe(c.args);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << Describe(c.args);
    }
  }
}

TEST(CfgnavEmbedded, EveryCommandPrintsItsResult) {
  CheckEmbedded({
      {{"is-unique", "ENT-ROADBIKE"}, R"({"rc":"S_OK","code":0,"unique":true})", 0},
      {{"is-unique", "ENT-FRAME"}, R"({"rc":"S_OK","code":0,"unique":false})", 0},
      {{"has-revisions", "ENT-FRAME"}, R"({"rc":"S_OK","code":0,"hasConfigurationRevisions":true})", 0},
      {{"has-revisions", "UNKNOWN-1"}, R"({"rc":"S_OK","code":0,"hasConfigurationRevisions":false})", 0},
      {{"dictionaries", "ENT-EBIKE"},
       R"({"rc":"S_OK","code":0,"dictionaries":["DIC-BIKE-RANGE","DIC-EBIKE-OPTIONS"]})",
       0},
      {{"dictionaries", "ENT-BOLT-M5"}, R"({"rc":"S_OK","code":0,"dictionaries":[]})", 0},
      {{"info", "ENT-FRAME", "ENT-ROADBIKE", "UNKNOWN-1"},
       R"({"rc":"S_OK","code":0,"entities":[)"
       R"({"pid":"ENT-FRAME","plmid":"ENT-FRAME","dictionaries":["DIC-FRAME-VARIANTS"],"criteria":[25],)"
       R"("hasXRevisionGraph":false,"xRevisionGraphId":null,"xRevisionGraphName":""},)"
       R"({"pid":"ENT-ROADBIKE","plmid":"ENT-ROADBIKE","dictionaries":["DIC-BIKE-RANGE","DIC-FRAME-VARIANTS"],)"
       R"("criteria":[21,23,31],"hasXRevisionGraph":true,"xRevisionGraphId":"XRG-ROADBIKE",)"
       R"("xRevisionGraphName":"Road bike revisions"},)"
       R"({"pid":"UNKNOWN-1","plmid":"UNKNOWN-1","dictionaries":[],"criteria":[],"hasXRevisionGraph":false,)"
       R"("xRevisionGraphId":null,"xRevisionGraphName":""}],)"
       R"("dictionaries":[{"pid":"DIC-BIKE-RANGE","plmid":"DIC-BIKE-RANGE","name":"Bicycle range",)"
       R"("marketingName":"Ride 2025"},{"pid":"DIC-FRAME-VARIANTS","plmid":"DIC-FRAME-VARIANTS",)"
       R"("name":"Frame variants","marketingName":"Frames"}]})",
       0},
      {{"info", "--list-form", "ENT-EBIKE"},
       R"({"rc":"S_OK","code":0,"entities":[)"
       R"({"pid":"ENT-EBIKE","plmid":"ENT-EBIKE","dictionaries":["DIC-BIKE-RANGE","DIC-EBIKE-OPTIONS"],)"
       R"("criteria":[22,24,26],"hasXRevisionGraph":false,"xRevisionGraphId":null,"xRevisionGraphName":""}],)"
       R"("dictionaries":[{"pid":"DIC-BIKE-RANGE","plmid":"DIC-BIKE-RANGE","name":"Bicycle range",)"
       R"("marketingName":"Ride 2025"},{"pid":"DIC-EBIKE-OPTIONS","plmid":"DIC-EBIKE-OPTIONS",)"
       R"("name":"E-bike options","marketingName":"Electric assist"}]})",
       0},
      {{"frozen", "INS-MOTOR-01", "UNKNOWN-1", "INS-FORK-01", "INS-MOTOR-01"},
       R"({"rc":"S_OK","code":0,"frozen":[true,false,false,true]})",
       0},
      {{"domains", "INS-MOTOR-01=form", "INS-BATTERY-01"},
       R"({"rc":"S_OK","code":0,"instances":[)"
       R"({"pid":"INS-MOTOR-01","hasAvailableDomain":true,"hasConfiguredChange":true,"allChangesCompleted":false,)"
       R"("domains":[4,5]},)"
       R"({"pid":"INS-BATTERY-01","hasAvailableDomain":true,"hasConfiguredChange":true,"allChangesCompleted":true,)"
       R"("domains":[5]}]})",
       0},
      // Not indexed: a partial failure is a positive code, all unknown a negative one.
      {{"domains", "INS-BELL-01", "INS-SADDLE-01"},
       R"({"rc":"S_PARTIALLY_FAILED","code":590088,"instances":[)"
       R"({"pid":"INS-BELL-01","hasAvailableDomain":false,"hasConfiguredChange":false,"allChangesCompleted":false,)"
       R"("domains":[]},)"
       R"({"pid":"INS-SADDLE-01","hasAvailableDomain":false,"hasConfiguredChange":false,)"
       R"("allChangesCompleted":false,"domains":[]}]})",
       0},
      {{"domains", "UNKNOWN-1"},
       R"({"rc":"E_NOT_INDEXED","code":-2146860766,"instances":[)"
       R"({"pid":"UNKNOWN-1","hasAvailableDomain":false,"hasConfiguredChange":false,"allChangesCompleted":false,)"
       R"("domains":[]}]})",
       1},
      {{"members", "PC-EBIKE-CITY"},
       R"({"rc":"S_OK","code":0,"members":["ENT-EBIKE","INS-BATTERY-01","INS-FRAME-01","INS-MOTOR-01"]})",
       0},
      {{"members", "PC-UNKNOWN"},
       R"({"rc":"HTTP 404","code":-2145844844,"httpStatus":404,)"
       R"("httpBody":"{\"error\":\"unknown product configuration\"}","members":[]})",
       1},
  });
}

TEST(CfgnavEmbedded, LibraryEnvironmentKeepsItsMeaning) {
  // The 404 test switch sends every request to the 404 path.
  CheckEmbedded(
      {{{"dictionaries", "ENT-EBIKE"},
        R"({"rc":"HTTP 404","code":-2145844844,"httpStatus":404,"httpBody":"{\"error\":\"no such service\"}",)"
        R"("dictionaries":[]})",
        1},
       {{"frozen", "INS-MOTOR-01"},
        R"({"rc":"HTTP 404","code":-2145844844,"httpStatus":404,"httpBody":"{\"error\":\"no such service\"}",)"
        R"("frozen":[]})",
        1}},
      {"ODT_404_ERROR=1"});
}

TEST(CfgnavEmbedded, HumanOutputIsATable) {
  Result r = RunCfgnav({"--demo", "--human", "is-unique", "ENT-ROADBIKE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "rc      S_OK\ncode    0\nunique  yes\n");
  r = RunCfgnav({"domains", "INS-FORK-01", "--human", "--demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "rc    S_OK", "code  0", "", "instances",
                              "  pid          hasAvailableDomain  hasConfiguredChange  allChangesCompleted  domains",
                              "  INS-FORK-01  yes                 yes                  no                   5"}));
  // Each id beside its flag.
  r = RunCfgnav({"--demo", "--human", "frozen", "INS-MOTOR-01", "UNKNOWN-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"rc    S_OK", "code  0", "", "frozen", "  pid           frozen",
                                                    "  INS-MOTOR-01  yes", "  UNKNOWN-1     no"}));
}

TEST(CfgnavEmbedded, DemoTourRunsEveryOperation) {
  const Result r = RunCfgnav({"demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* step :
       {"$ cfgnav --demo is-unique ENT-ROADBIKE", "$ cfgnav --demo has-revisions ENT-ROADBIKE",
        "$ cfgnav --demo dictionaries ENT-ROADBIKE", "$ cfgnav --demo info ENT-ROADBIKE",
        "$ cfgnav --demo info --list-form", "$ cfgnav --demo frozen", "$ cfgnav --demo domains",
        "$ cfgnav --demo members PC-ROADBIKE-EU", "  -> POST /resources/modeler/configuration/expressionServices/",
        "S_PARTIALLY_FAILED", "9 operations run, 0 failed."}) {
    EXPECT_NE(r.out.find(step), std::string::npos) << step;
  }
}

TEST(CfgnavEmbedded, VersionAndHelp) {
  Result r = RunCfgnav({"--version"});
  EXPECT_EQ(r.status, 0);
  // The tool's version first, then the libraries it runs on.
  const std::vector<std::string> version = Lines(r.out);
  ASSERT_EQ(version.size(), 5u) << r.out;
  EXPECT_EQ(version[0], "cfgnav " QOR_VERSION_STRING);
  EXPECT_EQ(version[1], "libQORCfgNavWebServices " QOR_VERSION_STRING ", libQORStandInPlatform " QOR_VERSION_STRING);
  EXPECT_EQ(version[2].rfind("libcurl " LIBCURL_VERSION, 0), 0u) << version[2];
  EXPECT_NE(version[2].find(" ("), std::string::npos) << "names its TLS backend: " << version[2];
  // What the linked libcurl supports, each as its feature bits say.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  auto has = [curl](int bits) { return (curl->features & bits) == bits ? "yes" : "no"; };
  EXPECT_EQ(version[3], std::string("libcurl features: HTTPS proxy ") + has(CURL_VERSION_HTTPS_PROXY) + ", GSS-API " +
                            has(CURL_VERSION_GSSAPI) + ", SPNEGO (Kerberos) " +
                            has(CURL_VERSION_SPNEGO | CURL_VERSION_KERBEROS5) + ", HTTP/2 " + has(CURL_VERSION_HTTP2) +
                            ", TLS " + curl->ssl_version + ", cookies yes");
  EXPECT_EQ(version[4].rfind("simdjson ", 0), 0u) << version[4];
  r = RunCfgnav({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* cmd : {"is-unique", "has-revisions", "dictionaries", "info", "frozen", "domains", "members", "demo",
                          "serve", "--server", "--trace", "--test-provider", "--timeout", "--human", "Exit status"})
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
}

TEST(CfgnavEmbedded, HelpPerCommand) {
  Result r = RunCfgnav({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, RunCfgnav({"--help"}).out);
  r = RunCfgnav({"help", "domains"});
  EXPECT_EQ(r.status, 0);
  for (const char* text :
       {"Usage: cfgnav domains", "--ids-from", "PID[=COMPILED_FORM]", "one JSON object", "4 the output"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // The demo server prints a URL, not a JSON object.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help", "serve"}, {"serve", "--help"}}) {
    r = RunCfgnav(args);
    EXPECT_EQ(r.status, 0) << Describe(args);
    EXPECT_NE(r.out.find("Usage: cfgnav serve"), std::string::npos) << Describe(args);
    EXPECT_NE(r.out.find("--data"), std::string::npos) << Describe(args);
    EXPECT_EQ(r.out.find("JSON"), std::string::npos) << Describe(args) << r.out;
  }
}

// Every help text: value names without CLI11's types and ranges, no heading
// that lists nothing; a command's help lists the global options it accepts
// and examples of it.
TEST(CfgnavEmbedded, HelpReadsLikeAManual) {
  const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                       {"is-unique", "--help"},
                                                       {"has-revisions", "--help"},
                                                       {"dictionaries", "--help"},
                                                       {"info", "--help"},
                                                       {"frozen", "--help"},
                                                       {"domains", "--help"},
                                                       {"members", "--help"},
                                                       {"demo", "--help"},
                                                       {"serve", "--help"},
                                                       {"help", "help"}};
  for (const auto& args : helps) {
    const Result r = RunCfgnav(args);
    EXPECT_EQ(r.status, 0) << Describe(args);
    for (const char* cli11 : {":INT", ":UINT", " TEXT", "in [", "Display program version"})
      EXPECT_EQ(r.out.find(cli11), std::string::npos) << Describe(args) << ": " << cli11 << "\n" << r.out;
    const std::vector<std::string> lines = Lines(r.out);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].empty() || lines[i][0] == ' ' || lines[i].back() != ':') continue;
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0)
          << Describe(args) << ": heading without entries: " << lines[i];
    }
    if (args.size() == 2 && args[0] != "help") {
      EXPECT_NE(r.out.find("\nExamples:\n  cfgnav "), std::string::npos) << Describe(args);
    }
  }
  const Result unique = RunCfgnav({"is-unique", "--help"});
  EXPECT_NE(unique.out.find("\nInherited options:\n"), std::string::npos) << unique.out;
  for (const char* option :
       {"  --server URL ", "  --retries N ", "  --parallel N ", "  --lines ", "  --human ", "  --ids-from FILE "})
    EXPECT_NE(unique.out.find(option), std::string::npos) << option << "\n" << unique.out;
  EXPECT_NE(unique.out.find("(0 to 10, default 2)"), std::string::npos);
  const Result tour = RunCfgnav({"demo", "--help"});
  EXPECT_NE(tour.out.find("  --trace FILE "), std::string::npos) << tour.out;
  EXPECT_EQ(tour.out.find("--server"), std::string::npos) << "refused by the tour: " << tour.out;
  EXPECT_EQ(RunCfgnav({"serve", "--help"}).out.find("Inherited options:"), std::string::npos);
  // One call for all the ids: --lines and --parallel change nothing there.
  const Result info = RunCfgnav({"info", "--help"});
  EXPECT_NE(info.out.find("  --server URL "), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("--lines"), std::string::npos) << info.out;
}

TEST(CfgnavEmbedded, LinesGiveOneShapeWhateverTheNumberOfIds) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string one = std::string(dir) + "/one.txt";
  std::ofstream(one) << "ENT-ROADBIKE\n";
  const std::string line = R"({"id":"ENT-ROADBIKE","rc":"S_OK","code":0,"unique":true})";
  CheckEmbedded({
      {{"is-unique", "ENT-ROADBIKE"}, R"({"rc":"S_OK","code":0,"unique":true})", 0},
      {{"--lines", "is-unique", "ENT-ROADBIKE"}, line, 0},
      {{"is-unique", "--lines", "ENT-ROADBIKE"}, line, 0},
      {{"is-unique", "--ids-from", one}, line, 0},
      {{"--lines", "is-unique", "ENT-ROADBIKE", "ENT-FRAME"},
       line + "\n" + R"({"id":"ENT-FRAME","rc":"S_OK","code":0,"unique":false})",
       0},
      {{"--lines", "has-revisions", "ENT-FRAME"},
       R"({"id":"ENT-FRAME","rc":"S_OK","code":0,"hasConfigurationRevisions":true})",
       0},
      {{"--lines", "dictionaries", "ENT-BOLT-M5"}, R"({"id":"ENT-BOLT-M5","rc":"S_OK","code":0,"dictionaries":[]})", 0},
  });
  unlink(one.c_str());
  rmdir(dir);
}

// The columns of a table line up on a terminal: a CJK character takes two
// columns, a combining accent none, an emoji two.
TEST(CfgnavEmbedded, TableColumnsCountDisplayColumns) {
  const Result r = RunCfgnav({"--demo", "--human", "info", "ENT-WORLDBIKE"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const auto table = std::find(lines.begin(), lines.end(), "dictionaries");
  ASSERT_NE(table, lines.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(table + 1, lines.end()),
            (std::vector<std::string>{
                "  pid           plmid         name            marketingName",
                "  DIC-JA-RANGE  DIC-JA-RANGE  \u81ea\u8ee2\u8eca\u306e\u7bc4\u56f2    Japan",
                "  DIC-FR-RANGE  DIC-FR-RANGE  Gamme de ve\u0301los  France",
                "  DIC-EMOJI     DIC-EMOJI     \U0001F6B2 Bikes        Emoji",
            }));
}

// Runs a shell command line; its exit status.
int Shell(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef CFGNAV_MAN_PAGE
// The man page has the sections a user looks for, every setting, and points
// at the installed documentation.
TEST(CfgnavEmbedded, ManPageHasEnvironmentExitStatusExamplesAndSeeAlso) {
  const std::string page = ReadAll(CFGNAV_MAN_PAGE);
  for (const char* text : {".SH COMMANDS",
                           ".SH ENVIRONMENT",
                           ".SH \"EXIT STATUS\"",
                           ".SH EXAMPLES",
                           ".SH \"SEE ALSO\"",
                           "QOR_WS_BASE_URL",
                           "QOR_WS_AUTHORIZATION_FILE",
                           "QOR_WS_CA_BUNDLE",
                           "QOR_WS_CONNECT_TIMEOUT_MS",
                           "QOR_WS_TIMEOUT_MS",
                           "QOR_WS_STALL_TIMEOUT_S",
                           "QOR_WS_MAX_ANSWER_BYTES",
                           "QOR_WS_COMPRESSION",
                           "QOR_WS_RETRIES",
                           "QOR_WS_CLIENT_CERT",
                           "QOR_WS_CLIENT_KEY",
                           "QOR_WS_CLIENT_KEY_PASSWORD_FILE",
                           "\\fBQOR_WS_AUTH\\fR",
                           "QOR_WS_COOKIE_FILE",
                           "QOR_WS_COOKIE_JAR",
                           "QOR_TRACE_FILE",
                           "QOR_TRACE_PERFO",
                           "QOR_TST_PROVIDER",
                           "ODT_404_ERROR",
                           "ODT_USE_CF",
                           "cfgnav\\-output.md",
                           "README.md",
                           "\\-\\-demo",
                           "130"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}
#endif

TEST(CfgnavEmbedded, OutputThatCannotBeWrittenExitsFour) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string err = std::string(dir) + "/err.txt";
  const std::string tool = CFGNAV_BINARY;
  for (const std::string& args :
       {std::string("--demo is-unique ENT-ROADBIKE"), std::string("--demo --human members PC-EBIKE-CITY"),
        std::string("help"), std::string("help domains"), std::string("--help"), std::string("frozen --help"),
        std::string("--version"), std::string("demo"), std::string("--demo members PC-UNKNOWN")}) {
    EXPECT_EQ(Shell(tool + " " + args + " >/dev/full 2>" + err), 4) << args;
    EXPECT_NE(ReadAll(err).find("cfgnav: standard output: cannot be written: "), std::string::npos) << args;
    EXPECT_EQ(Shell(tool + " " + args + " >&- 2>" + err), 4) << "closed: " << args;
  }
  unlink(err.c_str());
  rmdir(dir);
}

TEST(CfgnavEmbedded, IdsFromAFileOrStandardInput) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ids = std::string(dir) + "/ids.txt", out = std::string(dir) + "/out.json";
  // 100,000 ids, CR-LF and blank lines among them; the file's come after
  // those of the command line.
  constexpr int kIds = 100000;
  std::string expected = R"({"rc":"S_OK","code":0,"frozen":[false)";
  {
    std::ofstream file(ids);
    for (int i = 0; i < kIds; ++i) {
      const bool known = i % 1000 == 7;
      file << (known ? std::string("INS-MOTOR-01") : "INS-UNKNOWN-" + std::to_string(i)) << (i % 3 ? "\n" : "\r\n");
      if (i % 5000 == 0) file << "\n  \n";
      expected += known ? ",true" : ",false";
    }
  }
  expected += "]}\n";
  Result r = RunCfgnav({"--demo", "frozen", "INS-FORK-01", "--ids-from", ids});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected) << r.out.substr(0, 200);
  EXPECT_EQ(r.err, "");

  // "-": standard input, here for the two other commands that take lists.
  std::ofstream(ids) << "ENT-FRAME\r\n\nUNKNOWN-1\n";
  ASSERT_EQ(Shell(std::string(CFGNAV_BINARY) + " --demo info --list-form --ids-from - <" + ids + " >" + out), 0);
  EXPECT_EQ(ReadAll(out), RunCfgnav({"--demo", "info", "--list-form", "ENT-FRAME", "UNKNOWN-1"}).out);
  std::ofstream(ids) << "INS-BATTERY-01\nINS-MOTOR-01=form\n";
  ASSERT_EQ(Shell(std::string(CFGNAV_BINARY) + " --demo domains INS-FORK-01 --ids-from - <" + ids + " >" + out), 0);
  EXPECT_EQ(ReadAll(out), RunCfgnav({"--demo", "domains", "INS-FORK-01", "INS-BATTERY-01", "INS-MOTOR-01=form"}).out);
  unlink(ids.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

// Several ids for the one-id operations: one JSON line per id, in input
// order whatever order the calls end in, and exit 1 when any failed.
TEST(CfgnavEmbedded, ManyIdsGiveOneLinePerIdInInputOrder) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ids = std::string(dir) + "/ids.txt";
  std::string expected;
  {
    std::ofstream file(ids);
    for (int i = 0; i < 300; ++i) {
      const std::string id = i % 3 == 0 ? "ENT-ROADBIKE" : i % 3 == 1 ? "ENT-FRAME" : "UNKNOWN-" + std::to_string(i);
      file << id << "\n";
      expected += R"({"id":")" + id + R"(","rc":"S_OK","code":0,"unique":)" + (i % 3 == 0 ? "true" : "false") + "}\n";
    }
  }
  for (const char* parallel : {"1", "16"}) {
    const Result r = RunCfgnav({"--demo", "--parallel", parallel, "is-unique", "--ids-from", ids});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << r.out.substr(0, 300);
    EXPECT_EQ(r.err, "");
  }
  CheckEmbedded({
      {{"has-revisions", "ENT-FRAME", "UNKNOWN-1"},
       R"({"id":"ENT-FRAME","rc":"S_OK","code":0,"hasConfigurationRevisions":true})"
       "\n"
       R"({"id":"UNKNOWN-1","rc":"S_OK","code":0,"hasConfigurationRevisions":false})",
       0},
      {{"dictionaries", "ENT-BOLT-M5", "ENT-EBIKE"},
       R"({"id":"ENT-BOLT-M5","rc":"S_OK","code":0,"dictionaries":[]})"
       "\n"
       R"({"id":"ENT-EBIKE","rc":"S_OK","code":0,"dictionaries":["DIC-BIKE-RANGE","DIC-EBIKE-OPTIONS"]})",
       0},
  });
  unlink(ids.c_str());
  rmdir(dir);
}

TEST(CfgnavRecorded, ManyIdsWithFailuresExitOneAndNameEachFailedId) {
  std::atomic<int> calls{0};
  RecordingServer server([&](const RecordingServer::Request& req) {
    // Answers late and early, so that the calls end out of order.
    const int delay = (calls++ * 7) % 5;
    if (req.target.find("BAD") != std::string::npos) return RecordingServer::Reply{404, "{}", "", delay};
    return RecordingServer::Reply{200, "{}", "", delay};
  });
  const Result r =
      RunCfgnav({"--server", server.Url(), "--parallel", "3", "is-unique", "A-1", "BAD-2", "A-3", "BAD-4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      Lines(r.out),
      (std::vector<std::string>{
          R"({"id":"A-1","rc":"S_OK","code":0,"unique":false})",
          R"({"id":"BAD-2","rc":"HTTP 404","code":-2145844844,"httpStatus":404,"httpBody":"{}","unique":null})",
          R"({"id":"A-3","rc":"S_OK","code":0,"unique":false})",
          R"({"id":"BAD-4","rc":"HTTP 404","code":-2145844844,"httpStatus":404,"httpBody":"{}","unique":null})"}));
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind("cfgnav: is-unique: BAD-2: HTTP 404 X from " + server.Url() + "/", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("cfgnav: is-unique: BAD-4: HTTP 404 X from ", 0), 0u) << lines[1];
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(CfgnavRecorded, BatchStopsWhenTheServerIsGoneAndRetriesShareOneBudget) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string idsFile = std::string(dir) + "/ids.txt";
  constexpr int kIds = 2001;
  {
    std::ofstream file(idsFile);
    for (int i = 0; i < kIds; ++i) file << "A-" << i << "\n";
  }
  // A closed port: the first id is tried with its retries, the others are
  // not sent, each still has its line, and one line on standard error says so.
  const std::string port = std::to_string(QORClosedLoopbackPort());
  for (const char* parallel : {"1", "4"}) {
    const auto start = std::chrono::steady_clock::now();
    const Result r =
        RunCfgnav({"--server", "http://127.0.0.1:" + port, "--parallel", parallel, "is-unique", "--ids-from", idsFile});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d ids against a closed port, --parallel %s: %lld ms\n", kIds, parallel, static_cast<long long>(ms));
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kIds));
    EXPECT_EQ(lines[0], R"({"id":"A-0","rc":"QOR_E_WS_TRANSPORT","code":-2146860286,"unique":null})");
    size_t skipped = 0;
    for (int i = 0; i < kIds; ++i) {
      const std::string id = "A-" + std::to_string(i);
      const std::string plain = R"({"id":")" + id + R"(","rc":"QOR_E_WS_TRANSPORT","code":-2146860286,"unique":null})";
      const std::string skip =
          R"({"id":")" + id + R"(","skipped":true,"rc":"QOR_E_WS_TRANSPORT","code":-2146860286,"unique":null})";
      if (lines[static_cast<size_t>(i)] == skip) {
        ++skipped;
      } else {
        EXPECT_EQ(lines[static_cast<size_t>(i)], plain);
      }
    }
    if (std::string(parallel) == "1") {
      EXPECT_EQ(skipped, static_cast<size_t>(kIds - 1));
    }
    EXPECT_GE(skipped, static_cast<size_t>(kIds - 4));
    EXPECT_EQ(r.err, "cfgnav: is-unique: cannot connect to 127.0.0.1:" + port + " (3 attempts); " +
                         std::to_string(skipped) + " more ids not sent\n");
  }

  // A server answering 503 to everything: each id has its own line, none is
  // skipped, and the retries of all of them come from one small budget.
  constexpr int kBusyIds = 60;
  RecordingServer busy([](const RecordingServer::Request&) {
    return RecordingServer::Reply{
        0, "",
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"};
  });
  std::vector<std::string> args = {"--server", busy.Url(), "is-unique"};
  for (int i = 0; i < kBusyIds; ++i) args.push_back("B-" + std::to_string(i));
  const Result r = RunCfgnav(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), static_cast<size_t>(kBusyIds));
  EXPECT_EQ(r.out.find("skipped"), std::string::npos);
  EXPECT_EQ(Lines(r.err).size(), static_cast<size_t>(kBusyIds)) << r.err;
  // Without a budget: 3 attempts per id. With it: the base of 10 retries and
  // about one per ten calls.
  const size_t requests = busy.Requests().size();
  std::printf("%d ids answered 503: %zu requests\n", kBusyIds, requests);
  EXPECT_GE(requests, static_cast<size_t>(kBusyIds + 10));
  EXPECT_LE(requests, static_cast<size_t>(kBusyIds + 10 + kBusyIds / 10 + 1));
  unlink(idsFile.c_str());
  rmdir(dir);
}

// The problems of one JSON text against a schema: "" when it is valid.
std::string SchemaProblems(const rapidjson::SchemaDocument& schema, const std::string& text) {
  rapidjson::Document doc;
  if (doc.Parse(text.c_str()).HasParseError()) return "not JSON";
  rapidjson::SchemaValidator validator(schema);
  if (doc.Accept(validator)) return std::string();
  rapidjson::StringBuffer where, rule;
  validator.GetInvalidSchemaPointer().StringifyUriFragment(rule);
  validator.GetInvalidDocumentPointer().StringifyUriFragment(where);
  return std::string("at ") + where.GetString() + ": " + validator.GetInvalidSchemaKeyword() + " (" + rule.GetString() +
         ")";
}

rapidjson::SchemaDocument LoadSchema(const std::string& command) {
  rapidjson::Document doc;
  doc.Parse(ReadAll(std::string(CFGNAV_SCHEMA_DIR) + "/" + command + ".schema.json").c_str());
  EXPECT_FALSE(doc.HasParseError()) << command;
  return rapidjson::SchemaDocument(doc);
}

// Every line every command writes, on success and on failure, one id or
// several, holds to the command's documented schema.
TEST(CfgnavEmbedded, OutputHoldsToItsSchema) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  const std::vector<std::vector<std::string>> commands = {
      {"is-unique", "ENT-ROADBIKE"},
      {"is-unique", "ENT-ROADBIKE", "ENT-FRAME"},
      {"has-revisions", "ENT-FRAME"},
      {"has-revisions", "ENT-FRAME", "UNKNOWN-1"},
      {"dictionaries", "ENT-EBIKE"},
      {"dictionaries", "ENT-EBIKE", "ENT-BOLT-M5"},
      {"info", "ENT-ROADBIKE", "ENT-FRAME", "UNKNOWN-1"},
      {"info", "--list-form", "ENT-EBIKE"},
      {"frozen", "INS-MOTOR-01", "UNKNOWN-1"},
      {"domains", "INS-MOTOR-01=form", "INS-BELL-01", "UNKNOWN-1"},
      {"members", "PC-EBIKE-CITY"},
  };
  // Success from the demo data, a server's 404, a refused connection.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> ways = {
      {{"--demo"}, {}}, {{"--demo"}, {"ODT_404_ERROR=1"}}, {{"--server", closed, "--retries", "0"}, {}}};
  int successes = 0, failures = 0;
  for (const auto& command : commands) {
    const rapidjson::SchemaDocument schema = LoadSchema(command[0]);
    for (const auto& way : ways) {
      std::vector<std::string> args = way.first;
      args.insert(args.end(), command.begin(), command.end());
      const Result r = RunCfgnav(args, way.second);
      (r.status == 0 ? successes : failures) += 1;
      ASSERT_FALSE(r.out.empty()) << Describe(args);
      for (const std::string& line : Lines(r.out))
        EXPECT_EQ(SchemaProblems(schema, line), "") << Describe(args) << "\n" << line;
    }
  }
  EXPECT_GE(successes, 11);
  EXPECT_GE(failures, 11);
  // The schemas do refuse what is not the contract.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"is-unique", R"({"rc":"S_OK","code":0,"unique":"yes"})"},
           {"is-unique", R"({"rc":"S_OK","code":0})"},
           {"frozen", R"({"rc":"S_OK","code":0,"frozen":[true],"extra":1})"},
           {"info", R"({"rc":"S_OK","code":0,"entities":[{"pid":"A"}],"dictionaries":[]})"},
           {"domains", R"({"rc":"S_OK","code":1.5,"instances":[]})"}}) {
    EXPECT_NE(SchemaProblems(LoadSchema(bad.first), bad.second), "") << bad.second;
  }
}

// ---------------------------------------------------------------------------

struct Exchange {
  std::vector<std::string> args;
  std::string answer;  // scripted answer
  RecordingServer::Request request;
  std::string out;
};

TEST(CfgnavRecorded, EveryCommandSendsItsExactRequest) {
  const std::vector<Exchange> cases = {
      {{"is-unique", "A-1"},
       R"({"isUniqueInDB" : true})",
       {"GET", std::string(kInfoPath) + "A-1?isUniqueInDB=1", ""},
       R"({"rc":"S_OK","code":0,"unique":true})"},
      {{"has-revisions", "A-1"},
       R"({"hasConfigurationRevision":"TRUE"})",
       {"GET", std::string(kInfoPath) + "A-1?hasConfigurationRevision=1", ""},
       R"({"rc":"S_OK","code":0,"hasConfigurationRevisions":true})"},
      {{"dictionaries", "A-1"},
       R"({"isConfigured":"true","contexts":{"content":{"results":[{"physicalID":"D-2"},{"physicalID":"D-1"}]}}})",
       {"GET", std::string(kInfoPath) + "A-1?configurations=1&cfgCtxt=1", R"({"version":"1.3"})"},
       R"({"rc":"S_OK","code":0,"dictionaries":["D-2","D-1"]})"},
      {{"info", "A-1", "B.2"},
       R"({"contextInfo":[{"modelPID":"D-1","contextOf":["B.2"]}],"referencesInfo":[{"pid":"A-1",)"
       R"("hasXRevisionGraph":"NO"},{"pid":"B.2","hasXRevisionGraph":"YES"}],"enabledCriteria":[{"criteriaName":)"
       R"("milestone","activatedFor":["A-1","B.2"]}],"xRevisionContent":[{"referencePID":"B.2","xRevisionGraph":)"
       R"({"physicalid":"G-1","name":"graph"}}]})",
       {"POST", kContextPath,
        R"({"version":"1.2","pidList":["A-1","B.2"],"cfgCtxt":"YES","enabledCriteria":"YES","xRevisionContent":"YES"})"},
       R"({"rc":"S_OK","code":0,"entities":[{"pid":"A-1","plmid":"A-1","dictionaries":[],"criteria":[26],)"
       R"("hasXRevisionGraph":false,"xRevisionGraphId":null,"xRevisionGraphName":""},{"pid":"B.2","plmid":"B.2",)"
       R"("dictionaries":["D-1"],"criteria":[26],"hasXRevisionGraph":true,"xRevisionGraphId":"G-1",)"
       R"("xRevisionGraphName":"graph"}],"dictionaries":[{"pid":"D-1","plmid":"D-1","name":"","marketingName":""}]})"},
      {{"info", "--list-form", "A-1"},
       R"({"contextInfo":[],"referencesInfo":[{"pid":"A-1"}],"enabledCriteria":[]})",
       {"POST", kContextPath, R"({"version":"1.0","pidList":["A-1"],"cfgCtxt":"YES","enabledCriteria":"YES"})"},
       R"({"rc":"S_OK","code":0,"entities":[{"pid":"A-1","plmid":"A-1","dictionaries":[],"criteria":[],)"
       R"("hasXRevisionGraph":false,"xRevisionGraphId":null,"xRevisionGraphName":""}],"dictionaries":[]})"},
      {{"frozen", "I-1", "I:2"},
       R"({"resources":[{"identifier":"I:2","isFrozenEvolution":"Yes"},{"identifier":"I-1","isFrozenEvolution":"yes"}]})",
       {"POST", kFrozenPath, R"({"version":"1.0","resources":["I-1","I:2"]})"},
       R"({"rc":"S_OK","code":0,"frozen":[false,true]})"},
      {{"domains", "I-1=xyz", "I-2", "I-3=a=b"},
       R"({"status":"Success","availableDomains":[{"physicalID":"I-2","effectivitytype":"VARIANT",)"
       R"("configuredChange":"ALL_CHANGES_COMPLETED"}]})",
       {"POST", kDomainsPath,
        R"({"version":"2.0","withCompiledForm":false,"pidList":[{"physicalID":"I-1","compiledForm":"eHl6"},)"
        R"({"physicalID":"I-2","compiledForm":""},{"physicalID":"I-3","compiledForm":"YT1i"}]})"},
       R"({"rc":"S_OK","code":0,"instances":[{"pid":"I-1","hasAvailableDomain":false,"hasConfiguredChange":false,)"
       R"("allChangesCompleted":false,"domains":[]},{"pid":"I-2","hasAvailableDomain":true,"hasConfiguredChange":)"
       R"(true,"allChangesCompleted":true,"domains":[5]},{"pid":"I-3","hasAvailableDomain":false,)"
       R"("hasConfiguredChange":false,"allChangesCompleted":false,"domains":[]}]})"},
      {{"members", "PC_1"},
       R"({"member":[{"id":"M-2"},{"id":"M-1"},{"id":"M-2"}]})",
       {"GET", std::string(kMembersPath) + "PC_1", ""},
       R"({"rc":"S_OK","code":0,"members":["M-1","M-2"]})"},
  };
  for (const Exchange& c : cases) {
    RecordingServer server([&](const RecordingServer::Request&) { return RecordingServer::Reply{200, c.answer}; });
    std::vector<std::string> args = {"--server", server.Url() + "/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunCfgnav(args);
    EXPECT_EQ(r.status, 0) << Describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << Describe(c.args);
    EXPECT_EQ(r.err, "") << Describe(c.args);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u) << Describe(c.args);
    EXPECT_EQ(seen[0].method, c.request.method) << Describe(c.args);
    EXPECT_EQ(seen[0].target, c.request.target) << Describe(c.args);
    EXPECT_EQ(seen[0].body, c.request.body) << Describe(c.args);
  }
}

// The server is --server, else QOR_WS_BASE_URL; the demo data answers only
// when --demo asks for it.
TEST(CfgnavRecorded, ServerComesFromTheOptionOrTheEnvironmentNeverSilentlyFromTheDemo) {
  RecordingServer server([](const RecordingServer::Request&) { return RecordingServer::Reply{200, "{}"}; });
  const std::string env = "QOR_WS_BASE_URL=" + server.Url();
  Result r = RunCfgnav({"is-unique", "ENT-ROADBIKE"}, {env});
  EXPECT_EQ(r.out, R"({"rc":"S_OK","code":0,"unique":false})"
                   "\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, std::string(kInfoPath) + "ENT-ROADBIKE?isUniqueInDB=1");
  // --server wins over the environment, --demo over nothing.
  EXPECT_EQ(
      RunCfgnav({"--server", server.Url(), "is-unique", "ENT-ROADBIKE"}, {"QOR_WS_BASE_URL=http://127.0.0.1:1"}).status,
      0);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(RunCfgnav({"--demo", "is-unique", "ENT-ROADBIKE"}, {env}).out, R"({"rc":"S_OK","code":0,"unique":true})"
                                                                           "\n");
  EXPECT_EQ(server.Requests().size(), 2u);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"is-unique", "ENT-ROADBIKE"}, {"frozen", "INS-MOTOR-01"}, {"members", "PC-EBIKE-CITY"}}) {
    r = RunCfgnav(args, {"QOR_WS_BASE_URL="});
    EXPECT_EQ(r.status, 2) << Describe(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "cfgnav: " + args[0] +
                  ": no server to ask: give --server URL, set QOR_WS_BASE_URL, or use --demo for the demo data\n");
  }
  r = RunCfgnav({"--demo", "--server", server.Url(), "is-unique", "A-1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "cfgnav: --demo and --server exclude each other\n");
  EXPECT_EQ(RunCfgnav({"--demo", "serve"}).status, 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A setting that can never work is a usage error, named, before any request.
TEST(CfgnavRecorded, BadSettingsInTheEnvironmentAreUsageErrors) {
  RecordingServer server([](const RecordingServer::Request&) { return RecordingServer::Reply{200, "{}"}; });
  const struct {
    std::string env, err;
  } cases[] = {
      {"QOR_WS_RETRIES=x", "cfgnav: QOR_WS_RETRIES is not a number (expected 0..10)\n"},
      {"QOR_WS_TIMEOUT_MS=-5", "cfgnav: QOR_WS_TIMEOUT_MS is negative (expected 1..86400000)\n"},
      {"QOR_WS_BASE_URL=ftp://127.0.0.1/", "cfgnav: QOR_WS_BASE_URL: not an http:// or https:// URL\n"},
      {"QOR_WS_BASE_URL=" + server.Url() + "/a?b=1",
       "cfgnav: QOR_WS_BASE_URL: holds a query or a fragment ('?' or '#')\n"},
      {"QOR_WS_CA_BUNDLE=/tmp", "cfgnav: QOR_WS_CA_BUNDLE is not a regular file\n"},
      {"QOR_WS_COOKIE_FILE=/tmp", "cfgnav: QOR_WS_COOKIE_FILE is not a regular file\n"},
      {"QOR_WS_COOKIE_JAR=/tmp", "cfgnav: QOR_WS_COOKIE_JAR is not a regular file\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {c.env};
    if (c.env.rfind("QOR_WS_BASE_URL=", 0) != 0) env.push_back("QOR_WS_BASE_URL=" + server.Url());
    const Result r = RunCfgnav({"is-unique", "A-1"}, env);
    EXPECT_EQ(r.status, 2) << c.env;
    EXPECT_EQ(r.out, "") << c.env;
    EXPECT_EQ(r.err, c.err) << c.env;
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

// A session the server opens is kept in the jar and sent by the next run
// from the cookie file; its value is never shown, and the flags are named
// when their files cannot be used.
TEST(CfgnavRecorded, CookieJarCarriesTheSessionToTheNextRun) {
  const std::string session = "s3ss-" + std::to_string(std::random_device()()) + std::to_string(getpid());
  RecordingServer server([&session](const RecordingServer::Request&) {
    const std::string body = "{}";
    return RecordingServer::Reply{
        200, "",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: session=" + session +
            "; Path=/; HttpOnly\r\nContent-Length: 2\r\nConnection: close\r\n\r\n" + body};
  });
  char dir[] = "/tmp/cfgnav-cookies-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string jar = std::string(dir) + "/jar", trace = std::string(dir) + "/trace";
  Result r =
      RunCfgnav({"--server", server.Url(), "--cookie-jar", jar, "--trace", trace, "--verbose", "is-unique", "A-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(jar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(jar).find("\tsession\t" + session + "\n"), std::string::npos);
  r = RunCfgnav({"--server", server.Url(), "--cookie-file", jar, "--human", "is-unique", "A-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<RecordingServer::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].head.find("\r\nCookie:"), std::string::npos);
  EXPECT_NE(requests[1].head.find("\r\nCookie: session=" + session), std::string::npos) << requests[1].head;
  EXPECT_EQ(r.out.find(session), std::string::npos);
  EXPECT_EQ(r.err.find(session), std::string::npos);
  EXPECT_EQ(ReadAll(trace).find(session), std::string::npos);

  EXPECT_EQ(RunCfgnav({"--cookie-jar", dir, "--server", server.Url(), "is-unique", "A-1"}).err,
            "cfgnav: --cookie-jar is not a regular file\n");
  EXPECT_EQ(RunCfgnav({"--cookie-file", dir, "--server", server.Url(), "is-unique", "A-1"}).err,
            "cfgnav: --cookie-file is not a regular file\n");
  EXPECT_EQ(server.Requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

// The flags beside the environment: a credential from a file that is sent
// and never shown, the number of attempts, and an output file that appears
// only once complete.
TEST(CfgnavRecorded, FlagsForCredentialRetriesAndOutputFile) {
  RecordingServer server([](const RecordingServer::Request&) { return RecordingServer::Reply{200, "{}"}; });
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string token = std::string(dir) + "/token", out = std::string(dir) + "/out.json";
  std::ofstream(token) << "Bearer s3cr3t-value\n";
  Result r = RunCfgnav({"--server", server.Url(), "--token-file", token, "-o", out, "is-unique", "A-1"},
                       {"QOR_WS_AUTHORIZATION=Bearer other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].head.find("\r\nAuthorization: Bearer s3cr3t-value"), std::string::npos);
  EXPECT_EQ(ReadAll(out), "{\"rc\":\"S_OK\",\"code\":0,\"unique\":false}\n");
  // A token file that holds nothing is refused without echoing anything.
  std::ofstream(token) << "\n";
  r = RunCfgnav({"--server", server.Url(), "--token-file", token, "is-unique", "A-1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "cfgnav: --token-file cannot be read or its first line is empty\n");

  // A flag takes the place of its variable, which is not read at all: its
  // value in the environment, even one that could never work, does not count.
  r = RunCfgnav({"--server", server.Url(), "--retries", "0", "--timeout", "5", "is-unique", "A-1"},
                {"QOR_WS_BASE_URL=ftp://elsewhere/", "QOR_WS_RETRIES=x", "QOR_WS_TIMEOUT_MS=-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.Requests().size(), 2u);

  // --retries sets the attempts after a refused connection.
  const std::string closed = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  for (const char* retries : {"0", "1"}) {
    r = RunCfgnav({"--server", closed, "--retries", retries, "--connect-timeout", "2", "is-unique", "A-1"},
                  {"QOR_WS_RETRIES=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find(" (2 attempts)") != std::string::npos, std::string(retries) == "1") << r.err;
  }

  // An output that cannot be written exits 4 and leaves the old file as it was.
  std::ofstream(out) << "old\n";
  r = RunCfgnav({"--server", server.Url(), "-o", std::string(dir) + "/no/such/dir/out.json", "is-unique", "A-1"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("cfgnav: --output " + std::string(dir) + "/no/such/dir/out.json: cannot be written: ", 0), 0u);
  // A failed operation still writes its result; nothing is left beside it.
  r = RunCfgnav({"--server", closed, "--retries", "0", "--output", out, "frozen", "I-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadAll(out), "{\"rc\":\"QOR_E_WS_TRANSPORT\",\"code\":-2146860286,\"frozen\":[]}\n");
  EXPECT_EQ(Shell("ls -A " + std::string(dir) + " | grep -c tmp >/dev/null"), 1) << "a temporary file is left";
  unlink(token.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

// Names of the entries of a directory other than "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether any entry of the directory is a temporary output file.
bool HoldsTemporary(const std::string& dir) {
  for (const std::string& name : Entries(dir)) {
    if (name.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// What a writer sends through the FIFO, read until it closes its end (or
// for at most 10 s, so that a writer that never comes cannot hold the test).
std::string ReadFifo(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool opened = false;  // a writer has come
  while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      opened = true;
    } else if (n == 0 && opened) {
      break;
    } else {
      // No writer yet (end of file before one opens), or nothing to read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (fd >= 0) close(fd);
  return text;
}

const char* const kUniqueLine = "{\"rc\":\"S_OK\",\"code\":0,\"unique\":true}\n";

// -o onto what is not a regular file: a device or a FIFO is written in place
// and stays what it is; a link is written through to its final target and
// stays a link; a directory is refused. Nothing is left beside any of them.
TEST(CfgnavOutputFile, DevicesAndFifosAreWrittenInPlaceAndLinksFollowed) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const auto kind = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };

  // A FIFO with a reader gets the result; it is not replaced by a file.
  const std::string fifo = d + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = ReadFifo(fifo); });
  Result r = RunCfgnav({"--demo", "-o", fifo, "is-unique", "ENT-ROADBIKE"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read, kUniqueLine);
  EXPECT_EQ(kind(fifo), unsigned(S_IFIFO));

  // A character device (the null device, made here where that is allowed).
  const std::string null = d + "/null";
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    r = RunCfgnav({"--demo", "-o", null, "is-unique", "ENT-ROADBIKE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kind(null), unsigned(S_IFCHR));
    unlink(null.c_str());
  }
  // Standard output by its name: here a pipe.
  r = RunCfgnav({"--demo", "-o", "/dev/stdout", "is-unique", "ENT-ROADBIKE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kUniqueLine);
  // A device that refuses the bytes is a failed output.
  r = RunCfgnav({"--demo", "-o", "/dev/full", "is-unique", "ENT-ROADBIKE"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("cfgnav: --output /dev/full: cannot be written: ", 0), 0u) << r.err;

  // Links, absolute and relative, chained, or to a file not there yet.
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
  std::ofstream(d + "/sub/real.json") << "old\n";
  ASSERT_EQ(symlink("sub/real.json", (d + "/relative").c_str()), 0);
  ASSERT_EQ(symlink((d + "/relative").c_str(), (d + "/chained").c_str()), 0);
  ASSERT_EQ(symlink("new.json", (d + "/sub/dangling").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (d + "/to-fifo").c_str()), 0);
  for (const char* link : {"relative", "chained"}) {
    std::ofstream(d + "/sub/real.json") << "old\n";
    r = RunCfgnav({"--demo", "-o", d + "/" + link, "is-unique", "ENT-ROADBIKE"});
    EXPECT_EQ(r.status, 0) << link << ": " << r.err;
    EXPECT_EQ(kind(d + "/" + link), unsigned(S_IFLNK)) << link;
    EXPECT_EQ(ReadAll(d + "/sub/real.json"), kUniqueLine) << link;
  }
  r = RunCfgnav({"--demo", "-o", d + "/sub/dangling", "is-unique", "ENT-ROADBIKE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kind(d + "/sub/dangling"), unsigned(S_IFLNK));
  EXPECT_EQ(ReadAll(d + "/sub/new.json"), kUniqueLine);
  std::thread reader2([&] { read = ReadFifo(fifo); });
  r = RunCfgnav({"--demo", "-o", d + "/to-fifo", "is-unique", "ENT-ROADBIKE"});
  reader2.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read, kUniqueLine);
  EXPECT_EQ(kind(fifo), unsigned(S_IFIFO));

  // A directory, or a link to one, is refused and left alone.
  ASSERT_EQ(symlink("sub", (d + "/to-dir").c_str()), 0);
  for (const std::string& target : {d + "/sub", d + "/to-dir"}) {
    r = RunCfgnav({"--demo", "-o", target, "is-unique", "ENT-ROADBIKE"});
    EXPECT_EQ(r.status, 4) << target;
    EXPECT_EQ(r.err, "cfgnav: --output " + target + ": cannot be written: " + std::strerror(EISDIR) + "\n");
  }
  EXPECT_FALSE(HoldsTemporary(d));
  EXPECT_FALSE(HoldsTemporary(d + "/sub"));
  EXPECT_EQ(Entries(d + "/sub"), (std::vector<std::string>{"dangling", "new.json", "real.json"}));
  Shell("rm -rf " + d);
}

// Whatever stops a run with -o, no temporary file stays: a write that
// fails (here a file-size limit standing for a full disk), or a hang-up
// while the answer is awaited.
TEST(CfgnavOutputFile, NoTemporaryIsLeftWhenTheResultIsNotKept) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, out = d + "/out.txt";
  std::ofstream(out) << "old\n";
  // dash counts the limit in 512-byte blocks, bash in 1024-byte ones: the
  // lines of 64 ids are larger than either.
  std::string ids;
  for (int i = 0; i < 64; ++i) ids += " ENT-ROADBIKE";
  const int status = Shell("trap '' XFSZ; ulimit -f 1; exec " + std::string(CFGNAV_BINARY) + " --demo -o " + out +
                           " is-unique" + ids + " 2>" + d + "/err");
  EXPECT_EQ(status, 4) << ReadAll(d + "/err");
  EXPECT_NE(ReadAll(d + "/err").find(std::strerror(EFBIG)), std::string::npos) << ReadAll(d + "/err");
  EXPECT_EQ(ReadAll(out), "old\n");
  EXPECT_FALSE(HoldsTemporary(d));

  RecordingServer server([](const RecordingServer::Request&) {
    return RecordingServer::Reply{200, R"({"isUniqueInDB":true})", "", 2000};
  });
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    Process run({"--server", server.Url(), "-o", out, "is-unique", "A-1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HoldsTemporary(d) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(HoldsTemporary(d));
    run.Signal(sig);
    EXPECT_EQ(run.Wait().status, 128 + sig) << sig;
    EXPECT_FALSE(HoldsTemporary(d)) << sig;
    EXPECT_EQ(ReadAll(out), "old\n");
  }
  Shell("rm -rf " + d);
}

TEST(CfgnavOutputFile, StoppedBatchLeavesWholeLinesAndTheTargetAsItWas) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, out = d + "/out.jsonl";
  // The first ids at once, then one that takes long: the stop comes while
  // lines have been written and a call is under way.
  const auto handler = [](const RecordingServer::Request& req) {
    return RecordingServer::Reply{200, "{}", "", req.target.find("SLOW") != std::string::npos ? 1500 : 0};
  };
  const std::vector<std::string> ids = {"is-unique", "A-1", "A-2", "A-3", "SLOW-4", "A-5"};
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    RecordingServer server(handler);
    std::vector<std::string> args = {"--server", server.Url(), "--parallel", "1"};
    args.insert(args.end(), ids.begin(), ids.end());
    Process run(args);
    EXPECT_EQ(run.FirstLine(), R"({"id":"A-1","rc":"S_OK","code":0,"unique":false})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.Signal(sig);
    const Result r = run.Wait();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{R"({"id":"A-1","rc":"S_OK","code":0,"unique":false})",
                                                      R"({"id":"A-2","rc":"S_OK","code":0,"unique":false})",
                                                      R"({"id":"A-3","rc":"S_OK","code":0,"unique":false})"}))
        << sig;
    EXPECT_EQ(r.out.back(), '\n');

    // With -o the target stays as it was.
    RecordingServer again(handler);
    std::ofstream(out) << "old\n";
    args = {"--server", again.Url(), "--parallel", "1", "-o", out};
    args.insert(args.end(), ids.begin(), ids.end());
    Process toFile(args);
    while (again.Requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    toFile.Signal(sig);
    EXPECT_EQ(toFile.Wait().status, 128 + sig);
    EXPECT_EQ(ReadAll(out), "old\n") << sig;
    EXPECT_FALSE(HoldsTemporary(d)) << sig;
  }
  Shell("rm -rf " + d);
}

// Standard descriptors closed at start: a closed standard error does not
// let the error lines into the result file, and a closed standard output
// does not matter when the result goes to a file.
TEST(CfgnavOutputFile, ClosedStandardDescriptorsStayOutOfTheResult) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, out = d + "/out.json", tool = CFGNAV_BINARY;
  const std::string closed = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  EXPECT_EQ(Shell(tool + " --server " + closed + " --retries 0 -o " + out + " frozen I-1 2>&-"), 1);
  EXPECT_EQ(ReadAll(out), "{\"rc\":\"QOR_E_WS_TRANSPORT\",\"code\":-2146860286,\"frozen\":[]}\n");
  for (const char* redirections : {">&-", ">&- 2>&- <&-"}) {
    EXPECT_EQ(Shell(tool + " --demo -o " + out + " is-unique ENT-ROADBIKE " + redirections), 0) << redirections;
    EXPECT_EQ(ReadAll(out), kUniqueLine) << redirections;
  }
  Shell("rm -rf " + d);
}

TEST(CfgnavRecorded, CompiledFormSwitchComesFromTheEnvironment) {
  RecordingServer server([](const RecordingServer::Request&) {
    return RecordingServer::Reply{200, R"({"status":"Success","availableDomains":[]})"};
  });
  const Result r = RunCfgnav({"--server", server.Url(), "domains", "I-1=cf"}, {"ODT_USE_CF=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body,
            R"({"version":"2.0","withCompiledForm":true,"pidList":[{"physicalID":"I-1","compiledForm":"Y2Y="}]})");
}

TEST(CfgnavRecorded, TestProviderSendsNothing) {
  RecordingServer server([](const RecordingServer::Request&) { return RecordingServer::Reply{200, "{}"}; });
  const std::vector<Expect> cases = {
      {{"is-unique", "A-1"}, R"({"rc":"S_OK","code":0,"unique":true})", 0},
      {{"has-revisions", "A-1"}, R"({"rc":"S_OK","code":0,"hasConfigurationRevisions":false})", 0},
      {{"dictionaries", "A-1"}, R"({"rc":"S_OK","code":0,"dictionaries":[]})", 0},
      {{"info", "A-1"}, R"({"rc":"S_OK","code":0,"entities":[],"dictionaries":[]})", 0},
      {{"info", "--list-form", "A-1"}, R"({"rc":"S_OK","code":0,"entities":[],"dictionaries":[]})", 0},
      {{"frozen", "I-1", "I-2"}, R"({"rc":"S_OK","code":0,"frozen":[false,false]})", 0},
      {{"domains", "I-1"},
       R"({"rc":"S_OK","code":0,"instances":[{"pid":"I-1","hasAvailableDomain":false,"hasConfiguredChange":false,)"
       R"("allChangesCompleted":false,"domains":[]}]})",
       0},
  };
  for (const Expect& c : cases) {
    std::vector<std::string> args = {"--test-provider", "--server", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunCfgnav(args);
    EXPECT_EQ(r.status, c.status) << Describe(c.args);
    EXPECT_EQ(r.out, c.out + "\n") << Describe(c.args);
  }
  EXPECT_EQ(server.Requests().size(), 0u);

  // The product-configuration query has no test-provider check: it asks.
  const Result r = RunCfgnav({"--test-provider", "--server", server.Url(), "members", "PC-1"});
  EXPECT_EQ(r.out, "{\"rc\":\"S_OK\",\"code\":0,\"members\":[]}\n");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(CfgnavRecorded, TraceWritesItsLines) {
  RecordingServer server([](const RecordingServer::Request& req) {
    if (req.target.find("getProductConfiguration") != std::string::npos)
      return RecordingServer::Reply{200, R"({"member":[{"id":"M-1"},{"id":"M-2"},{"id":"M-3"}]})"};
    return RecordingServer::Reply{200, R"({"isUniqueInDB":true})"};
  });
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/trace.txt";

  Result r = RunCfgnav({"--trace", file, "--server", server.Url(), "is-unique", "A-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"rc\":\"S_OK\",\"code\":0,\"unique\":true}\n");
  EXPECT_EQ(r.err, "");
  std::ifstream in(file);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto lines = Lines(trace);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("1\t", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find("QORCfgConfiguredEntityWebServices::IsUnique"), std::string::npos);
  EXPECT_NE(trace.find("out_Result = TRUE"), std::string::npos);
  EXPECT_NE(trace.find("rc = S_OK"), std::string::npos);
  EXPECT_EQ(lines.back().rfind("2\t", 0), 0u) << lines.back();

  // "-": the lines go to standard error; standard output keeps the one JSON
  // object, also for the query that writes its member count.
  r = RunCfgnav({"--trace", "-", "--server", server.Url(), "members", "PC-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"rc\":\"S_OK\",\"code\":0,\"members\":[\"M-1\",\"M-2\",\"M-3\"]}\n");
  EXPECT_NE(r.err.find("QORCfgGetProductConfigurationWS::GetProdConfInfo"), std::string::npos);
  EXPECT_NE(r.err.find("id = [M-2]"), std::string::npos);

  // Without --trace a failed operation writes one line, its cause; --verbose
  // shows the operation's error lines as well.
  const std::string closedPort = std::to_string(QORClosedLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  const std::string line =
      "cfgnav: is-unique: cannot connect to 127.0.0.1:" + closedPort + " (3 attempts) (QOR_E_WS_TRANSPORT)";
  r = RunCfgnav({"--server", closed, "is-unique", "A-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, line + "\n");
  r = RunCfgnav({"--verbose", "--server", closed, "is-unique", "A-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("!!! ERROR !!!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\t    ERROR: CallInternalGetInfo IsUnique failed"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).back(), line) << r.err;
  for (const std::string& line : Lines(r.err)) {
    EXPECT_NE(line.rfind("1\t", 0), 0u) << "no entry line: " << line;
    EXPECT_NE(line.rfind("2\t", 0), 0u) << "no exit line: " << line;
  }
  EXPECT_EQ(r.err.find("rc = "), std::string::npos);
  // With --trace the error lines go to the trace, the one line to standard error.
  r = RunCfgnav({"--trace", file, "--server", closed, "is-unique", "A-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("!!! ERROR !!!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  std::ifstream again(file);
  const std::string trace2((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace2.find("!!! ERROR !!!"), std::string::npos);
  unlink(file.c_str());
  rmdir(dir);
}

// Runs cfgnav with standard error on a terminal (a pseudo-terminal) and
// standard output on a pipe; what each received.
Result RunOnTerminal(const std::vector<std::string>& args) {
  Result r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int out[2];
  if (slave < 0 || pipe2(out, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv = {CFGNAV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(slave, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(slave);
  for (int open = 2; open > 0;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
        if (i == 0) out[0] = -1;
        if (i == 1) break;
      }
    }
    if (fds[1].fd < 0) break;  // the terminal closes when the process ends
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out[0] >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
  }
  close(master);
  return r;
}

TEST(CfgnavRecorded, ProgressLineOnlyOnATerminalDuringASlowTransfer) {
  std::string answer = R"({"member":[)";
  for (int i = 0; i < 20000; ++i) answer += (i ? ",{\"id\":\"M-" : "{\"id\":\"M-") + std::to_string(100000 + i) + "\"}";
  answer += "]}";
  RecordingServer server([&](const RecordingServer::Request&) {
    RecordingServer::Reply reply{200, answer};
    reply.trickleMs = 140;  // about 1.3 seconds in all
    return reply;
  });
  // On a pipe: no progress line.
  const Result piped = RunCfgnav({"--server", server.Url(), "members", "PC-1"});
  EXPECT_EQ(piped.err, "");
  const std::string expected = piped.out;
  ASSERT_EQ(expected.rfind("{\"rc\":\"S_OK\",\"code\":0,\"members\":[\"M-100000\",", 0), 0u) << expected.substr(0, 80);

  Result r = RunOnTerminal({"--server", server.Url(), "members", "PC-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected) << "standard output holds the JSON only";
  EXPECT_NE(r.err.find("\rcfgnav: received "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(100%)"), std::string::npos) << r.err;
  // The line is cleared before the result: the terminal text ends with a
  // carriage return after blanks.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\r');

  r = RunOnTerminal({"--no-progress", "--server", server.Url(), "members", "PC-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST(CfgnavRecorded, HttpFailureEndsItsCauseWithTheServersWords) {
  struct Case {
    std::string type, body;
    std::string words;  // the end of the cause; "" for none
  };
  const std::vector<Case> cases = {
      {"text/plain; charset=utf-8", "  Quota exceeded for this account  \r\nsecond line",
       "Quota exceeded for this account"},
      {"application/json", R"({"code":7,"message":"object locked\nby another session"})", "object locked"},
      {"application/problem+json", R"({"error":"unknown id"})", "unknown id"},
      {"application/json", R"({"error":{"message":"nested words"}})", "nested words"},
      {"", R"({"message":"no type, still JSON"})", "no type, still JSON"},
      {"text/plain", "red \x1b[31mtext\x7f here", "red ?[31mtext? here"},
      {"text/plain", std::string(500, 'w'), std::string(200, 'w') + "..."},
      {"text/html", "<html><body>Forbidden</body></html>", ""},
      {"application/json", R"({"code":7})", ""},
      {"application/json", R"({"message":)", ""},
      {"text/plain", "", ""},
  };
  for (const Case& c : cases) {
    const std::string raw = "HTTP/1.1 403 Forbidden\r\n" + (c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n") +
                            "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                            c.body;
    RecordingServer server([&](const RecordingServer::Request&) { return RecordingServer::Reply{0, "", raw}; });
    const Result r = RunCfgnav({"--server", server.Url(), "is-unique", "A-1"});
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string end = " (HTTP 403)";
    ASSERT_GT(lines[0].size(), end.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
    const std::string cause = lines[0].substr(0, lines[0].size() - end.size());
    if (c.words.empty()) {
      EXPECT_EQ(cause.find(": ", cause.find(" from ")), std::string::npos) << c.body << "\n" << lines[0];
    } else {
      ASSERT_GE(cause.size(), c.words.size() + 2) << lines[0];
      EXPECT_EQ(cause.substr(cause.size() - c.words.size() - 2), ": " + c.words) << c.body << "\n" << lines[0];
    }
    EXPECT_EQ(r.out.find(R"({"rc":"HTTP 403","code":-2145844845,"httpStatus":403,"httpBody":")"), 0u) << r.out;
  }
  // The body in the JSON output is the layer's: escaped as in a trace line.
  const std::string raw =
      "HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: "
      "close\r\n\r\nline1\nline2\x01";
  RecordingServer server([&](const RecordingServer::Request&) { return RecordingServer::Reply{0, "", raw}; });
  const Result r = RunCfgnav({"--server", server.Url(), "--retries", "0", "is-unique", "A-1"});
  EXPECT_EQ(r.out,
            R"({"rc":"HTTP 503","code":-2145844745,"httpStatus":503,"httpBody":"line1\\nline2\\x01","unique":null})"
            "\n");
  EXPECT_NE(r.err.find(": line1 (HTTP 503)\n"), std::string::npos) << r.err;
}

TEST(CfgnavRecorded, DeadlineBoundsTheWholeCommand) {
  // Only the first id is answered at once; the others far later than the
  // deadline, and far sooner than the timeout. One server per run: each
  // serves one connection at a time.
  const auto handler = [](const RecordingServer::Request& req) {
    return RecordingServer::Reply{200, "{}", "", req.target.find("A-1") != std::string::npos ? 0 : 3000};
  };
  RecordingServer server(handler), batchServer(handler);
  Result r = RunCfgnav({"--server", server.Url(), "--deadline", "300ms", "is-unique", "A-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"rc\":\"QOR_E_WS_TIMEOUT\",\"code\":-2146860285,\"unique\":null}\n");
  EXPECT_EQ(r.err.rfind("cfgnav: is-unique: no answer within ", 0), 0u) << r.err;

  // Over several ids the deadline is the batch's: once it has passed, the
  // ids not yet sent are skipped.
  r = RunCfgnav(
      {"--server", batchServer.Url(), "--deadline", "1s", "--parallel", "1", "is-unique", "A-1", "A-2", "A-3", "A-4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{
                R"({"id":"A-1","rc":"S_OK","code":0,"unique":false})",
                R"({"id":"A-2","rc":"QOR_E_WS_TIMEOUT","code":-2146860285,"unique":null})",
                R"({"id":"A-3","skipped":true,"rc":"QOR_E_WS_TIMEOUT","code":-2146860285,"unique":null})",
                R"({"id":"A-4","skipped":true,"rc":"QOR_E_WS_TIMEOUT","code":-2146860285,"unique":null})"}));
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::string("; 2 more ids not sent").size()), "; 2 more ids not sent");

  // Durations it takes and refuses.
  for (const char* bad : {"0", "2x", "25h", "-1", "1e3", "ms", "0.0001s"}) {
    const Result refused = RunCfgnav({"--server", server.Url(), "--deadline", bad, "is-unique", "A-1"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--deadline"), std::string::npos) << bad << ": " << refused.err;
  }
  for (const char* good : {"90", "1.5s", "500ms", "2m", "1h"}) {
    const Result taken = RunCfgnav({"--server", server.Url(), "--deadline", good, "is-unique", "A-1"});
    EXPECT_EQ(taken.status, 0) << good << ": " << taken.err;
  }
}

TEST(CfgnavRecorded, BatchLinesAppearAsSoonAsTheyAndThoseBeforeThemAreReady) {
  // Several connections at once: the slow answer does not hold the fast one.
  QORHttplibServer server([](httplib::Server& s) {
    const auto answer = [](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("SLOW") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(5));
      res.set_content("{}", "application/json");
    };
    s.Get(".*", answer);
    s.Post(".*", answer);
  });
  ASSERT_GT(server.Port(), 0);
  Process p({"--server", server.Url(), "--parallel", "2", "is-unique", "FAST-1", "SLOW-2"});
  const auto start = std::chrono::steady_clock::now();
  const std::string first = p.FirstLine();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("first line after %lld ms\n", static_cast<long long>(ms));
  EXPECT_EQ(first, R"({"id":"FAST-1","rc":"S_OK","code":0,"unique":false})");
  EXPECT_LT(ms, 1000) << "the first line waited for the slow one";
  const Result r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{R"({"id":"FAST-1","rc":"S_OK","code":0,"unique":false})",
                                                    R"({"id":"SLOW-2","rc":"S_OK","code":0,"unique":false})"}));
  EXPECT_EQ(r.err, "") << "no progress line off a terminal";
}

TEST(CfgnavRecorded, BatchOnATerminalShowsItsCountLine) {
  RecordingServer server([](const RecordingServer::Request& req) {
    return RecordingServer::Reply{req.target.find("BAD") != std::string::npos ? 404 : 200, "{}"};
  });
  const std::vector<std::string> args = {"--server", server.Url(), "is-unique", "A-1", "BAD-2", "A-3"};
  Result r = RunOnTerminal(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), 3u);
  EXPECT_NE(r.err.find("\r3/3 done, 1 failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cfgnav: is-unique: BAD-2: HTTP 404"), std::string::npos) << r.err;
  // Cleared before the error line and at the end.
  EXPECT_EQ(r.err.find("failedcfgnav"), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\r');

  std::vector<std::string> quiet = {"--no-progress"};
  quiet.insert(quiet.end(), args.begin(), args.end());
  r = RunOnTerminal(quiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find(" done, "), std::string::npos) << r.err;
}

TEST(CfgnavRecorded, BadInputIsAUsageErrorAndSendsNothing) {
  RecordingServer server([](const RecordingServer::Request&) { return RecordingServer::Reply{200, "{}"}; });
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string invalidData = std::string(dir) + "/invalid.json";
  std::ofstream(invalidData) << R"({"entities":[{"pid":""}]})";
  const std::string badIds = std::string(dir) + "/ids.txt";
  std::ofstream(badIds) << "I-1\r\n\n  \nI-2\nI/3\n";
  const std::string longLine = std::string(dir) + "/long.txt";
  std::ofstream(longLine) << "I-1=x\nI-2=" << std::string(5000, 'x') << "\n";
  // A FIFO without a reader would block whoever opens it to write.
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const std::string url = server.Url();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--server", url},
      {"--server", url, "bogus", "A-1"},
      {"--server", url, "--bogus", "is-unique", "A-1"},
      {"--server", url, "is-unique", "--bogus", "A-1"},
      {"--server", url, "is-unique"},
      {"--server", url, "--parallel", "0", "is-unique", "A-1", "B-1"},
      {"--server", url, "--parallel", "65", "is-unique", "A-1", "B-1"},
      {"--server", url, "has-revisions", "--ids-from", badIds},
      {"--server", url, "info"},
      {"--server", url, "info", "--list-form"},
      {"--server", url, "frozen"},
      {"--server", url, "domains"},
      {"--server", url, "members"},
      {"--server", url, "is-unique", "a/b"},
      {"--server", url, "has-revisions", "a?b"},
      {"--server", url, "dictionaries", "a#b"},
      {"--server", url, "info", "A-1", "a%2Fb"},
      {"--server", url, "frozen", "a b"},
      {"--server", url, "frozen", ""},
      {"--server", url, "is-unique", ".."},
      {"--server", url, "is-unique", "a..b"},
      {"--server", url, "is-unique", ".a"},
      {"--server", url, "is-unique", "a\n"},
      {"--server", url, "is-unique", std::string(129, 'a')},
      {"--server", url, "domains", "I-1", "a/b=form"},
      {"--server", url, "domains", "=form"},
      {"--server", url, "members", "PC/../x"},
      {"--server", url, "members", "PC?x=1"},
      {"--server", url, "--timeout", "0", "is-unique", "A-1"},
      {"--server", url, "--timeout", "abc", "is-unique", "A-1"},
      {"--server", url, "--timeout", "-1", "is-unique", "A-1"},
      {"--server", url, "--timeout", "100000", "is-unique", "A-1"},
      {"--server", "ftp://127.0.0.1/", "is-unique", "A-1"},
      {"--server", "http://127.0.0.1:1/a?x=1", "is-unique", "A-1"},
      {"--server", "http://127.0.0.1:1/a#f", "is-unique", "A-1"},
      {"--server", url, "--retries", "11", "is-unique", "A-1"},
      {"--server", url, "--retries", "x", "is-unique", "A-1"},
      {"--server", url, "--connect-timeout", "0", "is-unique", "A-1"},
      {"--server", url, "--token-file", std::string(dir) + "/missing.txt", "is-unique", "A-1"},
      {"--server", url, "--cacert", std::string(dir) + "/missing.pem", "is-unique", "A-1"},
      {"--server", url, "--output", "", "is-unique", "A-1"},
      {"--server", url, "is-uniqe", "A-1"},
      {"--server", url, "--humna", "is-unique", "A-1"},
      {"--server", "http://user:secret@127.0.0.1 /", "is-unique", "A-1"},
      {"--server", url, "--trace", std::string(dir) + "/no/such/dir/trace.txt", "is-unique", "A-1"},
      {"--server", url, "--trace", dir, "is-unique", "A-1"},
      {"--server", url, "--trace", "/dev/full", "is-unique", "A-1"},
      {"--server", url, "--trace", fifo, "is-unique", "A-1"},
      {"--server", url, "--cacert", fifo, "is-unique", "A-1"},
      {"--server", url, "--cacert", dir, "is-unique", "A-1"},
      {"--server", "http://[::1", "is-unique", "A-1"},
      {"--server", "", "is-unique", "A-1"},
      {"--server", url, "--trace", "", "is-unique", "A-1"},
      {"--server", url, "--timeout", "", "is-unique", "A-1"},
      {"--server", url, "--timeout", "1e3", "is-unique", "A-1"},
      {"serve", "--data", ""},
      {"--server", url, "is-unique", "A-1", "http://user:secret@127.0.0.1/"},
      {"--server", url, "info", "--ids-from", ""},
      {"--server", url, "info", "--ids-from", std::string(dir) + "/missing.txt"},
      {"--server", url, "frozen", "--ids-from", badIds},
      {"--server", url, "frozen", "--ids-from", "/dev/zero"},
      {"--server", url, "domains", "--ids-from", longLine},
      {"--server", url, "help", "bogus"},
      {"--server", url, "demo"},
      {"serve", "--port", "70000"},
      {"serve", "--port", "x"},
      {"serve", "--data", std::string(dir) + "/missing.json"},
      {"serve", "--data", invalidData},
  };
  for (const auto& args : cases) {
    const Result r = RunCfgnav(args);
    EXPECT_EQ(r.status, 2) << Describe(args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << Describe(args);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << Describe(args) << "\n" << r.err;
    EXPECT_EQ(lines[0].rfind("cfgnav: ", 0), 0u) << lines[0];
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the URL is never echoed: " << r.err;
  }
  EXPECT_EQ(server.Requests().size(), 0u);

  // The messages say what is wrong.
  EXPECT_EQ(RunCfgnav({"bogus"}).err, "cfgnav: unknown command 'bogus' (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"frozn", "A-1"}).err,
            "cfgnav: unknown command 'frozn' (did you mean 'frozen'?) (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"info", "--list-fomr", "A-1"}).err,
            "cfgnav: unexpected argument '--list-fomr' (did you mean '--list-form'?) (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"--sever", url, "is-unique", "A-1"}).err,
            "cfgnav: unexpected argument '--sever' (did you mean '--server'?) (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"--versio"}).err,
            "cfgnav: unknown option '--versio' (did you mean '--version'?) (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"help", "frozn"}).err,
            "cfgnav: help: unknown command 'frozn' (did you mean 'frozen'?) (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"--server", "http://127.0.0.1:1/a?x=1", "is-unique", "A-1"}).err,
            "cfgnav: --server: holds a query or a fragment ('?' or '#')\n");
  EXPECT_EQ(RunCfgnav({"is-unique", "a/b"}).err.rfind("cfgnav: PID: not a plausible physical id: 'a/b' (", 0), 0u);
  EXPECT_EQ(
      RunCfgnav({"frozen", "--ids-from", badIds})
          .err.rfind("cfgnav: frozen: --ids-from " + badIds + ": line 5: not a plausible physical id: 'I/3' (", 0),
      0u);
  EXPECT_EQ(RunCfgnav({"frozen", "--ids-from", "/dev/zero"}).err,
            "cfgnav: frozen: --ids-from /dev/zero: line 1: longer than 4096 bytes\n");
  EXPECT_EQ(RunCfgnav({"domains", "--ids-from", longLine}).err,
            "cfgnav: domains: --ids-from " + longLine + ": line 2: longer than 4096 bytes\n");
  EXPECT_EQ(RunCfgnav({"--server", "", "is-unique", "A-1"}).err,
            "cfgnav: --server: an empty value is not allowed (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"members", "PC-1", "http://u:secret@host/"}).err,
            "cfgnav: unexpected argument 'http://u:***@host/' (see cfgnav --help)\n");
  EXPECT_EQ(RunCfgnav({"serve", "--data", invalidData}).err,
            "cfgnav: --data " + invalidData + ": entities[0].pid: expected a non-empty string\n");
  EXPECT_EQ(RunCfgnav({"--server", "http://[::1", "is-unique", "A-1"}).err, "cfgnav: --server is not a valid URL\n");
  EXPECT_EQ(RunCfgnav({"--cacert", dir, "--server", url, "is-unique", "A-1"}).err,
            "cfgnav: --cacert is not a regular file\n");
  EXPECT_EQ(RunCfgnav({"--trace", fifo, "--demo", "is-unique", "A-1"}).err,
            "cfgnav: --trace " + fifo + ": not a regular file or a character device\n");
  unlink(invalidData.c_str());
  unlink(badIds.c_str());
  unlink(longLine.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

// The error line gives the cause first, in a user's words, then the
// result's name.
TEST(CfgnavRecorded, UnreachableOrBrokenServerIsANegativeResult) {
  struct Case {
    std::vector<std::string> args;
    RecordingServer::Reply reply;
    std::string rc;
    std::string cause;  // the start of it
  };
  const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"resources\":[";
  const std::vector<Case> cases = {
      {{"info", "A-1"}, {200, "this is not JSON {{{"}, "QOR_E_JSON_PARSE", "the answer is not valid JSON"},
      {{"frozen", "I-1"},
       {200, R"({"resources":[{"identifier":"I-1"}]})"},
       "QOR_E_JSON_NOT_FOUND",
       "the answer lacks \""},
      {{"frozen", "I-1"}, {200, R"({"resources":[]})"}, "E_FAIL", "the answer does not hold what the operation needs"},
      {{"domains", "I-1"},
       {200, R"({"status":"Failed","availableDomains":[]})"},
       "E_NOT_INDEXED",
       "the server has not indexed the instances"},
      {{"dictionaries", "A-1"},
       {200, "[" + std::string(100000, '[')},
       "QOR_E_JSON_PARSE",
       "the answer is not valid JSON"},
      {{"members", "PC-1"}, {200, "{\"member\":"}, "E_FAIL", "the answer does not hold"},
      {{"is-unique", "A-1"}, {500, "{}"}, "HTTP 500", "HTTP 500 X from http://127.0.0.1:"},
      {{"frozen", "I-1"}, {0, "", truncated}, "QOR_E_WS_TRANSPORT", ""},
      {{"frozen", "I-1"}, {0, "", "garbage, not HTTP at all\r\n\r\n"}, "QOR_E_WS_TRANSPORT", ""},
      {{"--timeout", "0.2", "frozen", "I-1"},
       {200, R"({"resources":[]})", "", 1500},
       "QOR_E_WS_TIMEOUT",
       "no answer within 0.2 s from 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    RecordingServer server([&](const RecordingServer::Request&) { return c.reply; });
    std::vector<std::string> args = {"--server", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunCfgnav(args);
    EXPECT_EQ(r.status, 1) << Describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("{\"rc\":\"" + c.rc + "\",\"code\":", 0), 0u) << Describe(c.args) << ": " << r.out;
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << Describe(c.args) << "\n" << r.err;
    const std::string command = c.args[0] == "--timeout" ? c.args[2] : c.args[0];
    const std::string start = "cfgnav: " + command + ": ", end = " (" + c.rc + ")";
    EXPECT_EQ(lines[0].rfind(start + c.cause, 0), 0u) << lines[0];
    ASSERT_GT(lines[0].size(), start.size() + end.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
    EXPECT_EQ(lines[0].find("CallWebService"), std::string::npos) << "the operation's own words need --verbose";
  }
  // A refused connection names the address, and the attempts when there were several.
  const std::string closedPort = std::to_string(QORClosedLoopbackPort());
  Result r = RunCfgnav({"--server", "http://127.0.0.1:" + closedPort, "is-unique", "A-1"}, {"QOR_WS_RETRIES=0"});
  EXPECT_EQ(r.err, "cfgnav: is-unique: cannot connect to 127.0.0.1:" + closedPort + " (QOR_E_WS_TRANSPORT)\n");

  const std::string closed = "http://127.0.0.1:" + std::to_string(QORClosedLoopbackPort());
  CheckEmbedded(
      {{{"--server", closed, "is-unique", "A-1"},
        R"({"rc":"QOR_E_WS_TRANSPORT","code":-2146860286,)"
        R"("unique":null})",
        1},
       {{"--server", closed, "info", "A-1"},
        R"({"rc":"QOR_E_WS_TRANSPORT","code":-2146860286,"entities":[],"dictionaries":[]})",
        1},
       {{"--server", closed, "members", "PC-1"}, R"({"rc":"QOR_E_WS_TRANSPORT","code":-2146860286,"members":[]})", 1}});
}

// ---------------------------------------------------------------------------

TEST(CfgnavServe, ServesUntilTerminatedAndAnswersTheTool) {
  Process serve({"serve", "--port", "0"});
  const std::string url = serve.FirstLine();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  // The tool against it answers as against its embedded server.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"frozen", "INS-FRAME-01", "INS-FORK-01"}, {"domains", "INS-FRAME-01", "INS-SADDLE-01"}}) {
    std::vector<std::string> remote = {"--server", url};
    remote.insert(remote.end(), args.begin(), args.end());
    std::vector<std::string> demo = {"--demo"};
    demo.insert(demo.end(), args.begin(), args.end());
    const Result viaServe = RunCfgnav(remote), embedded = RunCfgnav(demo);
    EXPECT_EQ(viaServe.status, 0);
    EXPECT_EQ(viaServe.out, embedded.out) << Describe(args);
  }
  // No dictionary names: the attribute store is filled only for the embedded server.
  EXPECT_NE(RunCfgnav({"--server", url, "info", "ENT-FRAME"}).out.find(R"("name":"","marketingName":"")"),
            std::string::npos);

  // The port is taken: a second server cannot start on it.
  const std::string port = url.substr(url.rfind(':') + 1);
  const Result second = RunCfgnav({"serve", "--port", port});
  EXPECT_EQ(second.status, 3);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("cannot start"), std::string::npos);

  serve.Signal(SIGTERM);
  const Result r = serve.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, url + "\n");
}

TEST(CfgnavServe, ServesAnotherDataSet) {
  char dir[] = "/tmp/cfgnav-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string data = std::string(dir) + "/data.json";
  std::ofstream(data) << R"({"entities":[{"pid":"X-1","uniqueInDB":false}],)"
                         R"("productConfigurations":[{"id":"PC-X","members":["X-1","X-2"]}]})";
  Process serve({"serve", "--data", data});
  const std::string url = serve.FirstLine();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(RunCfgnav({"--server", url, "members", "PC-X"}).out, R"({"rc":"S_OK","code":0,"members":["X-1","X-2"]})"
                                                                 "\n");
  EXPECT_EQ(RunCfgnav({"--server", url, "is-unique", "X-1"}).out, R"({"rc":"S_OK","code":0,"unique":false})"
                                                                  "\n");
  EXPECT_EQ(RunCfgnav({"--server", url, "is-unique", "ENT-ROADBIKE"}).out, R"({"rc":"S_OK","code":0,"unique":false})"
                                                                           "\n");
  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait().status, 0);
  // A termination or a hang-up stops it the same way.
  for (const int sig : {SIGTERM, SIGHUP}) {
    Process stopped({"serve"});
    ASSERT_EQ(stopped.FirstLine().rfind("http://127.0.0.1:", 0), 0u) << sig;
    stopped.Signal(sig);
    EXPECT_EQ(stopped.Wait().status, 0) << sig;
  }
  unlink(data.c_str());
  rmdir(dir);
}

// The NUL-separated entries of a /proc file.
std::vector<std::string> ProcEntries(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

TEST(CfgnavRecorded, InfoOnManyIdsStartsOnceMoreWithAHugePageHeapUnlessTheUserSetTheTunables) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ignores the tunables";
#endif
  if (std::getenv("GLIBC_TUNABLES") != nullptr) GTEST_SKIP() << "the tunables are set for the tests";
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string mode((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  const bool huge = mode.find("[madvise]") != std::string::npos || mode.find("[always]") != std::string::npos;
  const std::string set = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1", user = "GLIBC_TUNABLES=glibc.malloc.check=0";
  using Strings = std::vector<std::string>;
  struct Case {
    Strings args, env, tunables;
  };
  Strings manyIds = {"info"};
  for (int i = 0; i < 70; ++i) manyIds.push_back("ENT-" + std::to_string(i));
  const Case cases[] = {
      {manyIds, {}, huge ? Strings{set} : Strings{}},
      {manyIds, {user}, {user}},
      {{"members", "PC1"}, {}, {}},
      {{"is-unique", "ENT-1"}, {}, {}},
      {{"info", "ENT-1"}, {}, {}},
  };
  for (const Case& c : cases) {
    // What the tool's process is while its request is served.
    std::atomic<pid_t> pid{0};
    std::mutex mutex;  // over what the server thread saw
    Strings tunables, cmdline, comm;
    RecordingServer server([&](const RecordingServer::Request&) {
      for (int i = 0; i < 1000 && pid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& var : ProcEntries(pid, "environ")) {
        if (var.rfind("GLIBC_TUNABLES=", 0) == 0) tunables.push_back(var);
      }
      cmdline = ProcEntries(pid, "cmdline");
      comm = ProcEntries(pid, "comm");
      return RecordingServer::Reply{200, "{}"};
    });
    Strings args = {"--server", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process tool(args, c.env);
    pid = tool.Pid();
    tool.Wait();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(tunables, c.tunables) << Describe(args);
    args.insert(args.begin(), CFGNAV_BINARY);
    EXPECT_EQ(cmdline, args);
    EXPECT_EQ(comm, Strings{"cfgnav\n"});
  }
}

}  // namespace
