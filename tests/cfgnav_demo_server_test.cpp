// The demo server of cfgnav in-process: its data-set loader and the answers
// it computes from each request, good and bad.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QORDeflate.h"
#include "QORLoopback.h"
#include "QORServerProcess.h"
#include "demo_answers.h"
#include "demo_data.h"
#include "demo_server.h"

namespace {

using cfgnav::AnswerRequest;
using cfgnav::DataSet;
using cfgnav::DemoReply;

// Held as std::string so that tests can append an id and a query with +. The id follows directly,
// so a target reads kInfo + "ENT-FRAME?isUniqueInDB=1".
const std::string kInfo = cfgnav::kPathConfiguredObjectInfo;
const std::string kProdConf = cfgnav::kPathProductConfiguration;

// Loads the embedded sample on the first call and returns the same object afterwards. The
// initialisation of a function-local static is thread-safe, and the object lives until the process
// ends, so servers and answers can use it freely. A load failure is reported in the test that
// calls this first; later callers then get whatever the failed load left in ds.
const DataSet& Sample() {
  static const DataSet data = [] {
    DataSet ds;
    std::string error;
    EXPECT_TRUE(cfgnav::LoadDataSet(cfgnav::EmbeddedDataSetText(), ds, error)) << error;
    return ds;
  }();
  return data;
}

// Guards the sample rather than the loader: other tests rely on the sample holding both sides of
// every flag, so a sample edit that loses one case fails here by name instead of quietly weakening
// them.
TEST(CfgnavDataSet, BundledSampleCoversEveryState) {
  const DataSet& ds = Sample();
  std::set<std::string> types, changes, criteria;
  bool frozen = false, notFrozen = false, unindexed = false, configured = false, notConfigured = false, graph = false,
       noGraph = false;
  // The parenthesised conditional selects which variable is assigned, so one pass over the
  // instances records whether both the true and the false side occur.
  for (const auto& i : ds.instances) {
    (i.frozen ? frozen : notFrozen) = true;
    // An empty effectivity type marks an instance that is not indexed. It also goes into types as
    // "", which is why the list of expected types below ends with an empty string.
    if (i.effectivityType.empty()) unindexed = true;
    types.insert(i.effectivityType);
    changes.insert(i.configuredChange);
  }
  for (const auto& e : ds.entities) {
    (e.configured ? configured : notConfigured) = true;
    // The graph flags are set from configured entities alone, so a graph on a non-configured
    // entity would not satisfy the final check.
    if (e.configured) (e.hasGraph ? graph : noGraph) = true;
    criteria.insert(e.criteria.begin(), e.criteria.end());
  }
  for (const char* t : {"EVOLUTION", "VARIANT", "EVOLUTION_AND_VARIANT", "CONFIG_CHANGE", "NONE", ""})
    EXPECT_TRUE(types.count(t)) << t;
  for (const char* c : {"ALL_CHANGES_COMPLETED", "AT_LEAST_ONE_ACTIVE_CHANGE", "NO_CHANGE"})
    EXPECT_TRUE(changes.count(c)) << c;
  // Compared as whole sets, unlike the types and changes above: a criterion added to the sample
  // under a new name fails just as a missing one does.
  EXPECT_EQ(criteria, (std::set<std::string>{"productState", "manufacturingPlan", "unit", "globalDate",
                                             "contextualDate", "milestone", "feature"}));
  EXPECT_TRUE(frozen && notFrozen && unindexed && configured && notConfigured && graph && noGraph);
  for (const auto& d : ds.dictionaries) EXPECT_TRUE(!d.name.empty() && !d.marketingName.empty()) << d.pid;
  // ASSERT rather than EXPECT, because the next line indexes element 0 and would read outside an
  // empty vector.
  ASSERT_FALSE(ds.productConfigurations.empty());
  EXPECT_FALSE(ds.productConfigurations[0].members.empty());
}

// Feeds the loader one broken text per rule and checks two things: the reason starts with the path
// of the offending element, such as entities[1].pid, and the target data set is left untouched.
TEST(CfgnavDataSet, RejectsInvalidSetsWithTheirPlace) {
  struct Case {
    std::string text;
    std::string error;  // expected start of the reason
  };
  // Texts with a NUL inside are built with an explicit length, since conversion from a plain
  // literal stops at the first NUL. In the first of them, {"entities":[]} takes 15 bytes, so the
  // NUL is reported at column 16, and four braces bring the length to 20. The counts 19 and 17
  // also take in the NUL that ends the literal itself.
  const std::vector<Case> cases = {
      {"", "not JSON"},
      {std::string(200000, '['), "not JSON"},
      {"[]", "data set: expected an object"},
      {R"({"entitys":[]})", "data set: unknown member \"entitys\""},
      {R"({"entities":{}})", "entities: expected an array"},
      {R"({"entities":[{"uniqueInDB":true}]})", "entities[0].pid: missing"},
      {R"({"entities":[{"pid":""}]})", "entities[0].pid: expected a non-empty string"},
      {R"({"entities":[{"pid":7}]})", "entities[0].pid: expected a non-empty string"},
      {R"({"entities":[{"pid":"A\nB"}]})", "entities[0].pid: holds a control character"},
      {R"({"entities":[{"pid":"A"},{"pid":"A"}]})", "entities[1].pid: listed twice"},
      {R"({"entities":[{"pid":"A","uniqueInDB":"yes"}]})", "entities[0].uniqueInDB: expected true or false"},
      {R"({"entities":[{"pid":"A","dictionaries":["D"]}]})", "entities[0].dictionaries[0]: names no dictionary"},
      {R"({"dictionaries":[{"pid":"D"}],"entities":[{"pid":"A","configured":false,"dictionaries":["D"]}]})",
       "entities[0]: a non-configured entity"},
      {R"({"entities":[{"pid":"A","xRevisionGraph":{"name":"G"}}]})", "entities[0].xRevisionGraph.physicalid: missing"},
      {R"({"instances":[{"pid":"I","configuredChange":"NO_CHANGE"}]})", "instances[0].configuredChange: given"},
      {R"({"productConfigurations":[{"id":"P","members":[1]}]})", "productConfigurations[0].members[0]: expected"},
      {"{\"dictionaries\":[{\"pid\":\"D\",\"name\":\"\xff\"}]}", "not JSON"},
      {"{\n  \"entities\": [\n    {\"pid\": \"\xc3\xa9\",}\n  ]\n}",
       "not JSON: Missing a name for object member. at line 3, column 17"},
      // A repeated member name, wherever it is; the parser would keep both.
      {R"({"entities":[],"entities":[{"pid":"A"}]})", "data set: member \"entities\" given twice"},
      {R"({"entities":[{"pid":"A","uniqueInDB":true,"pid":"B"}]})", "entities[0]: member \"pid\" given twice"},
      {R"({"entities":[{"pid":"A"},{"pid":"B","xRevisionGraph":{"physicalid":"G","physicalid":"G"}}]})",
       "entities[1].xRevisionGraph: member \"physicalid\" given twice"},
      {R"({"productConfigurations":[{"id":"P","members":[{"a":1,"a":2}]}]})",
       "productConfigurations[0].members[0]: member \"a\" given twice"},
      // Deep but valid nesting is walked without recursion, then refused.
      {R"({"entities":[{"pid":"A","criteria":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       "entities[0].criteria[0]: expected a non-empty string"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: starts with a byte-order mark"},
      {"\xFF\xFE{\0}\0", "line 1, column 1: starts with a byte-order mark"},
      // Nothing may follow the document, a NUL byte included.
      {std::string("{\"entities\":[]}\0{{{{", 20), "not JSON: a NUL byte at line 1, column 16"},
      {std::string("{\n\"entities\":[]}\n\0", 19), "not JSON: a NUL byte at line 3, column 1"},
      {std::string("{\"entities\":[\0]}", 17), "not JSON: a NUL byte at line 1, column 14"},
      {"{\"entities\":[]} {}",
       "not JSON: The document root must not be followed by other values. at line 1, column 17"},
  };
  for (const Case& c : cases) {
    DataSet ds;
    // One default entity acts as a marker. If a failing load cleared or replaced the caller's set
    // before it had finished checking, the size test below could notice it.
    ds.entities.resize(1);
    std::string error;
    EXPECT_FALSE(cfgnav::LoadDataSet(c.text, ds, error)) << c.text.substr(0, 80);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
    // lets a case give just the start of a longer reason.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    EXPECT_EQ(ds.entities.size(), 1u) << "a failed load leaves the data set unchanged";
  }
}

TEST(CfgnavDataSet, FileThatCannotBeReadIsReported) {
  DataSet ds;
  std::string error;
  EXPECT_FALSE(cfgnav::LoadDataSetFile("/nonexistent/cfgnav-data.json", ds, error));
  EXPECT_EQ(error, "cannot be read");
  // Not regular files: a directory, a device, and a FIFO without a writer,
  // whose opening would wait forever.
  char dir[] = "/tmp/cfgnav-data-XXXXXX";
  // mkdtemp overwrites the six X characters in place, hence the writable array. The result is a
  // fresh directory, so parallel runs do not collide on file names.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The three paths fail in different ways if simply opened and read: a directory gives a read
  // error, /dev/zero never ends, and the FIFO blocks. The same reason for all three shows that the
  // file type is decided before any content is read.
  for (const std::string& path : {std::string("/"), std::string("/dev/zero"), fifo}) {
    // Without clearing, the message left by the previous path would satisfy the comparison even if
    // this call set none.
    error.clear();
    EXPECT_FALSE(cfgnav::LoadDataSetFile(path, ds, error)) << path;
    EXPECT_EQ(error, "not a regular file") << path;
  }
  // A file goes through the same checks as a text.
  const std::string bom = std::string(dir) + "/bom.json";
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the loader opens it; a named stream would need an explicit close here.
  std::ofstream(bom) << "\xEF\xBB\xBF{\"entities\":[]}";
  EXPECT_FALSE(cfgnav::LoadDataSetFile(bom, ds, error));
  EXPECT_EQ(error.rfind("line 1, column 1: starts with a byte-order mark", 0), 0u) << error;
  const std::string nul = std::string(dir) + "/nul.json";
  // A complete valid document followed by a NUL and junk: a loader that handed the text on as a C
  // string would stop at the NUL and accept it. The line number depends on the length of the
  // sample, so the check below stops before it.
  std::ofstream(nul) << cfgnav::EmbeddedDataSetText() << '\0' << "{{{{";
  EXPECT_FALSE(cfgnav::LoadDataSetFile(nul, ds, error));
  EXPECT_EQ(error.rfind("not JSON: a NUL byte at line ", 0), 0u) << error;
  const std::string good = std::string(dir) + "/good.json";
  std::ofstream(good) << cfgnav::EmbeddedDataSetText();
  EXPECT_TRUE(cfgnav::LoadDataSetFile(good, ds, error)) << error;
  EXPECT_EQ(ds.entities.size(), Sample().entities.size());
  // rmdir succeeds only on an empty directory, so the FIFO and the three files have to go first.
  unlink(fifo.c_str());
  unlink(bom.c_str());
  unlink(nul.c_str());
  unlink(good.c_str());
  rmdir(dir);
}

// One request with the status and the exact body expected for it. A function further down has the
// same name and hides this type from there on; naming the type after that point would take "struct
// Exchange".
struct Exchange {
  std::string method, target, body;
  int status;
  std::string answer;
};

// Calls AnswerRequest directly, with no socket or thread involved, so a failure here points at the
// computed answer and not at the transport. Bodies are compared byte for byte, which also fixes
// the order of members. Bodies are cut to 80 characters in messages because some are over 100000
// long.
void Check(const std::vector<Exchange>& cases) {
  for (const Exchange& c : cases) {
    const DemoReply r = AnswerRequest(Sample(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body.substr(0, 80);
  }
}

TEST(CfgnavDemoServer, AnswersComputedFromTheRequest) {
  // Worked cases: PC%2541 decodes once to PC%41, which is unknown; a second decoding would turn it
  // into PCA. For the domains request the status follows how many ids were found: 2 of 2 gives
  // Success, 1 of 3 PartiallyFAILED, 0 of 1 Failed. ENT-FRAME, asked for twice, yields two entries
  // in referencesInfo but a single mention in contextOf and activatedFor.
  Check({
      {"GET", kInfo + "ENT-ROADBIKE?isUniqueInDB=1", "", 200, R"({"isUniqueInDB":true})"},
      {"GET", kInfo + "ENT-FRAME?isUniqueInDB=1", "", 200, R"({"isUniqueInDB":false})"},
      {"GET", kInfo + "NOBODY?isUniqueInDB=1", "", 200, R"({"isUniqueInDB":false})"},
      {"GET", kInfo + "ENT-ROADBIKE?hasConfigurationRevision=1", "", 200, R"({"hasConfigurationRevision":true})"},
      {"GET", kInfo + "NOBODY?hasConfigurationRevision=1", "", 200, R"({"hasConfigurationRevision":false})"},
      {"GET", kInfo + "ENT-ROADBIKE?configurations=1&cfgCtxt=1", "", 200,
       R"({"isConfigured":"true","contexts":{"content":{"results":[{"physicalID":"DIC-BIKE-RANGE"},)"
       R"({"physicalID":"DIC-FRAME-VARIANTS"}]}}})"},
      {"GET", kInfo + "ENT-BOLT-M5?configurations=1&cfgCtxt=1", "", 200,
       R"({"isConfigured":"false","contexts":{"content":{"results":[]}}})"},
      {"GET", kInfo + "NOBODY?configurations=1&cfgCtxt=1", "", 200,
       R"({"isConfigured":"false","contexts":{"content":{"results":[]}}})"},
      // Path ids arrive percent-encoded and are decoded once.
      {"GET", kInfo + "ENT%2DFRAME?isUniqueInDB=1", "", 200, R"({"isUniqueInDB":false})"},
      {"GET", kProdConf + "PC%2DEBIKE-CITY", "", 200,
       R"({"member":[{"id":"ENT-EBIKE"},{"id":"INS-FRAME-01"},{"id":"INS-MOTOR-01"},{"id":"INS-BATTERY-01"}]})"},
      {"GET", kProdConf + "PC%2541", "", 404, R"({"error":"unknown product configuration"})"},
      // One reference per pidList entry, in order; contexts and criteria name
      // each entity once; unknown and non-configured ids are in no context.
      {"POST", cfgnav::kPathContextInfo,
       R"({"version":"1.2","pidList":["ENT-FRAME","NOBODY","ENT-EBIKE","ENT-FRAME","ENT-BOLT-M5"],)"
       R"("cfgCtxt":"YES","enabledCriteria":"YES","xRevisionContent":"YES"})",
       200,
       R"({"contextInfo":[{"modelPID":"DIC-BIKE-RANGE","contextOf":["ENT-EBIKE"]},)"
       R"({"modelPID":"DIC-EBIKE-OPTIONS","contextOf":["ENT-EBIKE"]},)"
       R"({"modelPID":"DIC-FRAME-VARIANTS","contextOf":["ENT-FRAME"]}],)"
       R"("referencesInfo":[{"pid":"ENT-FRAME","hasXRevisionGraph":"NO"},{"pid":"NOBODY","hasXRevisionGraph":"NO"},)"
       R"({"pid":"ENT-EBIKE","hasXRevisionGraph":"YES"},{"pid":"ENT-FRAME","hasXRevisionGraph":"NO"},)"
       R"({"pid":"ENT-BOLT-M5","hasXRevisionGraph":"NO"}],)"
       R"("enabledCriteria":[{"criteriaName":"contextualDate","activatedFor":["ENT-FRAME"]},)"
       R"({"criteriaName":"manufacturingPlan","activatedFor":["ENT-EBIKE"]},)"
       R"({"criteriaName":"globalDate","activatedFor":["ENT-EBIKE"]},)"
       R"({"criteriaName":"milestone","activatedFor":["ENT-EBIKE"]}],)"
       R"("xRevisionContent":[{"referencePID":"ENT-EBIKE","xRevisionGraph":{"physicalid":"XRG-EBIKE",)"
       R"("name":"E-bike revisions"}}]})"},
      // Sections not asked for stay empty; no cross-revision part unless asked.
      {"POST", cfgnav::kPathContextInfo, R"({"version":"1.0","pidList":["ENT-EBIKE"]})", 200,
       R"({"contextInfo":[],"referencesInfo":[{"pid":"ENT-EBIKE"}],"enabledCriteria":[]})"},
      {"POST", cfgnav::kPathFrozen,
       R"({"version":"1.0","resources":["INS-FORK-01","INS-FRAME-01","NOBODY",)"
       R"("INS-FRAME-01"]})",
       200,
       R"({"resources":[{"identifier":"INS-FORK-01","isFrozenEvolution":"No"},)"
       R"({"identifier":"INS-FRAME-01","isFrozenEvolution":"Yes"},{"identifier":"NOBODY","isFrozenEvolution":"No"},)"
       R"({"identifier":"INS-FRAME-01","isFrozenEvolution":"Yes"}]})"},
      {"POST", cfgnav::kPathDomains,
       R"({"version":"2.0","withCompiledForm":false,"pidList":[{"physicalID":"INS-MOTOR-01","compiledForm":"eA=="},)"
       R"({"physicalID":"INS-BELL-01","compiledForm":""}]})",
       200,
       R"({"status":"Success","availableDomains":[{"physicalID":"INS-MOTOR-01","effectivitytype":)"
       R"("EVOLUTION_AND_VARIANT","configuredChange":"AT_LEAST_ONE_ACTIVE_CHANGE"},{"physicalID":"INS-BELL-01",)"
       R"("effectivitytype":"NONE","configuredChange":"NO_CHANGE"}]})"},
      // Not indexed (no effectivity type, or unknown): left out.
      {"POST", cfgnav::kPathDomains,
       R"({"version":"2.0","pidList":[{"physicalID":"INS-FORK-01"},{"physicalID":"INS-SADDLE-01"},)"
       R"({"physicalID":"NOBODY"}]})",
       200,
       R"({"status":"PartiallyFAILED","availableDomains":[{"physicalID":"INS-FORK-01","effectivitytype":"VARIANT",)"
       R"("configuredChange":"AT_LEAST_ONE_ACTIVE_CHANGE"}]})"},
      {"POST", cfgnav::kPathDomains, R"({"version":"2.0","pidList":[{"physicalID":"INS-SADDLE-01"}]})", 200,
       R"({"status":"Failed","availableDomains":[]})"},
  });
}

TEST(CfgnavDemoServer, MalformedRequestsGetAShortReason) {
  // The reason is pasted into the JSON text as it is, so quotes inside it must arrive already
  // escaped. That is why cases write \\\"version\\\" in the source, which becomes \"version\" in
  // the expected body.
  auto error = [](const char* reason) { return std::string("{\"error\":\"") + reason + "\"}"; };
  // 100000 open brackets that are never closed. The request has to end in an ordinary 400; a
  // parser that recursed once per bracket could run out of stack first.
  const std::string deep = "{\"version\":\"1.0\",\"resources\":" + std::string(100000, '[');
  // The cases also fix which error is chosen: a known path with the wrong method gives 405, an
  // unknown path gives 404, and a known path with a bad id, query or body gives 400. The bytes c3
  // 28 are not UTF-8, because c3 must be followed by a byte from 80 to bf.
  Check({
      {"POST", cfgnav::kPathFrozen, "", 400, error("request body is not JSON")},
      {"POST", cfgnav::kPathFrozen, "{\"version\":\"1.0\",\"resources\":[", 400, error("request body is not JSON")},
      {"POST", cfgnav::kPathFrozen, deep, 400, error("request body is not JSON")},
      {"POST", cfgnav::kPathFrozen, "{\"version\":\"1.0\",\"resources\":[\"\xc3\x28\"]}", 400,
       error("request body is not JSON")},
      {"POST", cfgnav::kPathFrozen, R"(["INS-FORK-01"])", 400, error("request body is not a JSON object")},
      {"POST", cfgnav::kPathFrozen, R"({"resources":["INS-FORK-01"]})", 400,
       error("request body has no \\\"version\\\" text")},
      {"POST", cfgnav::kPathFrozen, R"({"version":1.0,"resources":[]})", 400,
       error("request body has no \\\"version\\\" text")},
      {"POST", cfgnav::kPathFrozen, R"({"version":"1.0","resources":"INS-FORK-01"})", 400,
       error("request body has no id array")},
      {"POST", cfgnav::kPathFrozen, R"({"version":"1.0","resources":[["INS-FORK-01"]]})", 400,
       error("an id in the request is not a text")},
      {"POST", cfgnav::kPathContextInfo, R"({"version":"1.2"})", 400, error("request body has no id array")},
      {"POST", cfgnav::kPathContextInfo, R"({"version":"1.2","pidList":[],"cfgCtxt":true})", 400,
       error("a flag member is not a text")},
      {"POST", cfgnav::kPathDomains, R"({"version":"2.0","pidList":["INS-FORK-01"]})", 400,
       error("a \\\"pidList\\\" element is not an object")},
      {"POST", cfgnav::kPathDomains, R"({"version":"2.0","pidList":[{"compiledForm":""}]})", 400,
       error("a \\\"pidList\\\" element has no \\\"physicalID\\\" text")},
      {"POST", cfgnav::kPathDomains, R"({"version":"2.0","withCompiledForm":"false","pidList":[]})", 400,
       error("\\\"withCompiledForm\\\" is not a boolean")},
      {"POST", cfgnav::kPathDomains, R"({"version":"2.0","pidList":[{"physicalID":"I","compiledForm":3}]})", 400,
       error("a \\\"compiledForm\\\" is not a text")},
      {"POST", std::string(cfgnav::kPathFrozen) + "?x=1", R"({"version":"1.0","resources":[]})", 400,
       error("unexpected query")},
      {"GET", kInfo + "ENT%2?isUniqueInDB=1", "", 400, error("malformed percent escape in the path")},
      {"GET", kInfo + "ENT%zz?isUniqueInDB=1", "", 400, error("malformed percent escape in the path")},
      {"GET", kInfo + "%ff?isUniqueInDB=1", "", 400, error("id is not UTF-8")},
      {"GET", kInfo + "?isUniqueInDB=1", "", 400, error("missing physical id")},
      {"GET", kInfo + "ENT-FRAME", "", 400, error("unknown query")},
      {"GET", kInfo + "ENT-FRAME?isUniqueInDB=1&isUniqueInDB=1", "", 400, error("malformed query")},
      {"GET", kInfo + "ENT-FRAME?isUniqueInDB=1&hasConfigurationRevision=1", "", 400, error("unknown query")},
      {"GET", kProdConf, "", 400, error("missing product configuration id")},
      {"GET", kProdConf + "PC-EBIKE-CITY?x", "", 400, error("unexpected query")},
      {"POST", kInfo + "ENT-FRAME?isUniqueInDB=1", "", 405, error("method not allowed")},
      {"GET", cfgnav::kPathFrozen, "", 405, error("method not allowed")},
      {"GET", "/url/pipo/pour/404ENT-FRAME?configurations=1&cfgCtxt=1", "", 404, error("no such service")},
      {"GET", "/" + std::string(100000, 'a'), "", 404, error("no such service")},
  });
}

TEST(CfgnavDemoServer, ServesOverHttpOnLoopback) {
  cfgnav::DemoServer server(Sample());
  std::string error;
  // Port 0 lets the system pick a free port, so tests can run side by side. The number actually
  // bound has to be read back from Port() afterwards.
  ASSERT_TRUE(server.Start(0, error)) << error;
  EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.Port()));

  httplib::Client client("127.0.0.1", server.Port());
  auto post = client.Post(cfgnav::kPathFrozen, R"({"version":"1.0","resources":["INS-MOTOR-01"]})", "application/json");
  // The httplib result converts to false when no response arrived at all, for instance after a
  // refused connection. It must be checked before -> is used, hence ASSERT.
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"resources":[{"identifier":"INS-MOTOR-01","isFrozenEvolution":"Yes"}]})");
  auto get = client.Get((kInfo + "ENT-ROADBIKE?hasConfigurationRevision=1").c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"hasConfigurationRevision":true})");
  auto bad = client.Post(cfgnav::kPathDomains, "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto missing = client.Post("/resources/nothing", "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"no such service"})");

  // The port is taken now: a second server cannot start on it.
  cfgnav::DemoServer second(Sample());
  // This must run while the first server is still listening; after server.Stop() the port would be
  // free and the start could succeed.
  EXPECT_FALSE(second.Start(server.Port(), error));
  EXPECT_EQ(error, "cannot bind 127.0.0.1:" + std::to_string(server.Port()));
  server.Stop();
}

// ---------------------------------------------------------------------------
// The server over raw sockets: framing, compression and hostile clients.

const std::string kFrozenBody = R"({"version":"1.0","resources":["INS-MOTOR-01"]})";
// The answer that kFrozenBody must produce. The socket tests below send this pair over and over,
// so a change to the frozen state of INS-MOTOR-01 in the sample breaks them together.
const std::string kFrozenAnswer = R"({"resources":[{"identifier":"INS-MOTOR-01","isFrozenEvolution":"Yes"}]})";

int Connect(int port) {
  const int fd = QORConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Everything the server sends until it closes (or the receive timeout).
std::string ReadAll(int fd) {
  // A timeout and an orderly close both end the loop, so the result may be a partial answer;
  // callers judge it by its content. It returns promptly only because the server closes the
  // connection after answering.
  std::string raw;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
  return raw;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window size makes zlib accept the gzip format only, so a body sent in zlib
  // format or uncompressed ends up as the "<not gzip>" marker.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char piece[16384];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. Complete input ends in Z_STREAM_END; truncated
  // input ends in Z_BUF_ERROR once nothing more can be produced, so the loop stops in both cases
  // and only the first counts as success.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(piece);
    zs.avail_out = sizeof piece;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused part of the buffer. With 16384 bytes offered and 16000 left over,
    // 384 bytes are appended.
    out.append(piece, sizeof piece - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// The text compressed; windowBits 31 gives gzip, 15 zlib.
std::string Compress(const std::string& text, int windowBits) { return QORDeflate(text, 9, windowBits); }

// A valid gzip text of `mebibytes` MiB of blanks, made in milliseconds: one
// MiB compressed on its own, byte-aligned and without references before
// itself, repeated; then an empty final block and the trailer.
std::string GzipBomb(size_t mebibytes) {
  // Needs mebibytes of at least 1, because the checksum below starts from one unit. The cost is
  // compressing 1 MiB once and copying the result, whatever the decoded size.
  const std::string mib(1 << 20, ' ');
  z_stream zs{};
  // Negative window bits give a raw deflate stream with no header or trailer. Copies of such a
  // stream can be placed one after another; the gzip header and trailer are added by hand around
  // them.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string unit(deflateBound(&zs, static_cast<uLong>(mib.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
  zs.avail_in = static_cast<uInt>(mib.size());
  zs.next_out = reinterpret_cast<Bytef*>(&unit[0]);
  zs.avail_out = static_cast<uInt>(unit.size());
  // A full flush ends the output on a byte boundary and drops the history window. Without the
  // boundary the copies could not be joined as bytes, and with history kept a copy might depend on
  // data before it. The stream is not finished, so no final block is written into the unit.
  deflate(&zs, Z_FULL_FLUSH);
  unit.resize(zs.total_out);
  deflateEnd(&zs);
  const uLong unitCrc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  uLong crc = unitCrc;
  // Extends the checksum of the text so far by one more unit without touching the bytes. It starts
  // at 1 because crc already covers the first unit.
  for (size_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, unitCrc, static_cast<z_off_t>(mib.size()));
  // The length is given explicitly because the header holds zero bytes, at which a plain literal
  // would end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out.reserve(10 + unit.size() * mebibytes + 10);
  for (size_t i = 0; i < mebibytes; ++i) out += unit;
  out += std::string("\x03\0", 2);
  // The gzip trailer stores the decoded length modulo 2^32. 64 MiB is stored as 0x04000000, while
  // 4096 MiB would wrap round to 0.
  const uint32_t size = static_cast<uint32_t>((mebibytes << 20) & 0xffffffffu);
  // Checksum first, then length, each written with its lowest byte first: 0x04000000 becomes 00 00
  // 00 04. A wrong order would make a decoder reject the text as corrupt at its very end.
  for (uint32_t v : {static_cast<uint32_t>(crc), size}) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

struct Answer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as sent
};

// The final answer in `raw`, after any interim (1xx) answer.
Answer ParseAnswer(std::string raw) {
  // Starts with status 0, which is what the caller gets if the text is empty or does not begin as
  // an HTTP/1.x answer with a complete header. If an interim answer was read and nothing valid
  // follows, its 1xx status remains.
  Answer a;
  for (;;) {
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return a;
    if (end == std::string::npos) return a;
    a.status = std::atoi(raw.c_str() + 9);
    a.headers.clear();
    // Skips the status line. For the last field, the search finds the CRLF at end itself, so line
    // becomes end + 2 and the loop stops.
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
      const size_t next = raw.find("\r\n", line);
      const std::string field = raw.substr(line, next - line);
      const size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // A field that occurs twice keeps its last value. Names were lowered above because HTTP
      // field names ignore case, so lookups must use lower case too.
      a.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = next + 2;
    }
    raw.erase(0, end + 4);
    if (a.status >= 200) break;
  }
  // Whatever follows the header is the body, not cut to Content-Length, so a test can compare the
  // two and notice surplus or missing bytes.
  a.body = raw;
  return a;
}

// One request on its own connection, read until the server closes it. The result of sending is not
// checked: a server may answer, for instance with 413, before it has taken the whole request, and
// that answer is what matters here.
Answer Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  QORSendAll(fd, request);
  const Answer a = ParseAnswer(ReadAll(fd));
  close(fd);
  return a;
}

// Each entry in fields must end with its own CRLF, since the text is inserted straight before
// Content-Length. The length is that of the body as sent, so for a compressed body it is the
// compressed size.
std::string Post(const std::string& path, const std::string& fields, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Splits the body into HTTP chunks, each led by its size in hexadecimal, and ends with the
// zero-size chunk. The 46 bytes of kFrozenBody with piece 7 give six chunks of 7 and one of 4.
// piece must not be 0, or the loop would never advance.
std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends `head`, then `piece` over and over (at most `limit` bytes of pieces)
// while reading the answer; stops sending once the server answers or closes.
Answer Upload(int port, const std::string& head, const std::string& piece, size_t limit) {
  // Sending and reading run at the same time because the server may refuse the upload long before
  // it is complete. A client that sent everything first could block on a full socket, or lose the
  // answer when the connection is reset.
  const int fd = Connect(port);
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    if (!QORSendAll(fd, head)) return;
    // The limit is tested before each piece, so the total can exceed it by less than one piece.
    // Passing the size of piece as the limit sends it exactly once. An empty piece would loop
    // until an answer arrives.
    for (size_t sent = 0; sent < limit && !answered; sent += piece.size()) {
      if (!QORSendAll(fd, piece)) return;
    }
  });
  std::string raw;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    raw.append(buffer, static_cast<size_t>(n));
    // An interim "100 Continue" is an invitation to send the body, so it must not stop the sender;
    // any other complete header does.
    if (raw.find("\r\n\r\n") != std::string::npos && raw.compare(0, 12, "HTTP/1.1 100") != 0) answered = true;
  }
  answered = true;
  // Shutting the socket down wakes a sender that is blocked in send, so the join can finish. The
  // descriptor is closed after the join, because a closed number may be reused by another
  // connection while the thread still writes to it.
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  return ParseAnswer(raw);
}

// The process's peak resident memory in KiB, reset first when the kernel lets us.
long PeakKiB(bool reset) {
  // On Linux, writing 5 to clear_refs resets the VmHWM peak to the current resident size. Where
  // that is refused, the peak stays at its earlier value and later growth can look smaller than it
  // was.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM: is six characters long and atol skips the padding after it. If no such line is found
    // the function returns -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs a server inside the test process, so the memory figures cover the server as well as the
// clients. SetUp starts one with the default limits; a test that needs other limits calls Start
// again.
class CfgnavDemoServerHttp : public ::testing::Test {
 protected:
  void Start(const cfgnav::DemoServerLimits& limits = {}) {
    // The new server is constructed before reset destroys the old one. They cannot clash over a
    // port, since each asks for port 0, but _port has to be read again because the number changes.
    _server.reset(new cfgnav::DemoServer(Sample(), limits));
    std::string error;
    ASSERT_TRUE(_server->Start(0, error)) << error;
    _port = _server->Port();
  }
  void SetUp() override { Start(); }
  std::unique_ptr<cfgnav::DemoServer> _server;
  int _port = 0;
};

TEST_F(CfgnavDemoServerHttp, BodiesAreCappedWhateverTheirFraming) {
  const std::string frozen = cfgnav::kPathFrozen;
  const std::string bomb = GzipBomb(64);
  // The blanks sit inside the object, before the closing brace, so the text is valid JSON of just
  // over 1 MiB that shrinks to a small gzip body.
  const std::string padded = "{\"version\":\"1.0\",\"resources\":[\"INS-MOTOR-01\"]" + std::string(1 << 20, ' ') + "}";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  // The two cases with an oversized length announce one byte more than the cap but send a single
  // "{". The server has to refuse on the announced size; waiting for the body would get no
  // further. The 8 MiB of blanks fit under the default cap and fail as JSON with 400, while 64 MiB
  // fail by size with 413.
  const std::vector<Case> cases = {
      {"chunked",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(kFrozenBody, 7), 200,
       kFrozenAnswer},
      {"gzip", Post(frozen, "Content-Encoding: gzip\r\n", Compress(kFrozenBody, 31)), 200, kFrozenAnswer},
      {"deflate", Post(frozen, "Content-Encoding: deflate\r\n", Compress(kFrozenBody, 15)), 200, kFrozenAnswer},
      {"gzip, chunked",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(Compress(padded, 31), 1000),
       200, kFrozenAnswer},
      {"100-continue", Post(frozen, "Expect: 100-continue\r\n", kFrozenBody), 200, kFrozenAnswer},
      {"gzip of 8 MiB", Post(frozen, "Content-Encoding: gzip\r\n", GzipBomb(8)), 400,
       R"({"error":"request body is not JSON"})"},
      {"gzip bomb", Post(frozen, "Content-Encoding: gzip\r\n", bomb), 413, R"({"error":"request body too large"})"},
      {"chunked gzip bomb",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(bomb, 4096),
       413, R"({"error":"request body too large"})"},
      {"truncated gzip", Post(frozen, "Content-Encoding: gzip\r\n", Compress(kFrozenBody, 31).substr(0, 20)), 400,
       R"({"error":"malformed compressed request body"})"},
      {"gzip with trailing bytes", Post(frozen, "Content-Encoding: gzip\r\n", Compress(kFrozenBody, 31) + "x"), 400,
       R"({"error":"malformed compressed request body"})"},
      {"unknown encoding", Post(frozen, "Content-Encoding: br\r\n", kFrozenBody), 415,
       R"({"error":"unsupported request content encoding"})"},
      {"length over the cap",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(cfgnav::kMaxRequestBytes + 1) +
           "\r\n\r\n{",
       413, R"({"error":"request body too large"})"},
      {"chunk over the cap",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Hex(cfgnav::kMaxRequestBytes + 1) + "\r\n{",
       413, R"({"error":"request body too large"})"},
      {"header too large", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431,
       R"({"error":"request header too large"})"},
      {"not HTTP", "HELLO\r\n\r\n", 400, R"({"error":"bad request"})"},
  };
  for (const Case& c : cases) {
    // Not const, because operator[] on the headers inserts an empty value for a missing name. A
    // missing field therefore shows up as a failed comparison.
    Answer a = Exchange(_port, c.request);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(a.headers["connection"], "close") << c.what;
  }
}

TEST_F(CfgnavDemoServerHttp, OversizedUploadsKeepMemoryBounded) {
  cfgnav::DemoServerLimits limits;
  limits.maxRequestBytes = size_t(8) << 20;
  Start(limits);
  const std::string frozen = cfgnav::kPathFrozen;
  // Resets the peak before the uploads, so that memory used by earlier tests is not counted as
  // growth.
  const long before = PeakKiB(true);
  // A 1 GiB chunked body, and a gzip body of about 2 MB that decodes to 2 GiB.
  char size[16];
  // A chunk size line for 64 KiB: 1 << 16 is written as 10000 in hexadecimal. The same line and
  // 65536 blanks are sent again and again as one piece.
  std::snprintf(size, sizeof size, "%x\r\n", 1 << 16);
  const Answer chunked = Upload(_port, "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                                size + std::string(1 << 16, ' ') + "\r\n", size_t(1) << 30);
  EXPECT_EQ(chunked.status, 413);
  const std::string bomb = GzipBomb(2048);
  // Makes sure the upload really is small compared with the 2 GiB it decodes to; otherwise the
  // memory figure would include the cost of the client's own copy.
  ASSERT_LT(bomb.size(), size_t(3) << 20);
  const Answer gzip = Upload(_port,
                             "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(bomb.size()) + "\r\n\r\n",
                             bomb, bomb.size());
  EXPECT_EQ(gzip.status, 413);
  const long grown = PeakKiB(false) - before;
  std::printf("peak memory growth over both uploads: %ld KiB\n", grown);
  // Two bodies at the cap (encoded and decoded), the client's buffers and
  // room for the sanitizers' allocators; an unbounded server takes over 1 GiB.
  EXPECT_LT(grown, 128 << 10);
}

TEST_F(CfgnavDemoServerHttp, AnswersAreCompressedWhenAsked) {
  struct Case {
    const char* acceptEncoding;  // null: no header
    bool gzip;
  };
  // q=0 refuses a coding even when * would allow it, and the order of the two makes no difference.
  // A null pointer sends no header at all, while "" sends one with an empty value; both must give
  // an uncompressed answer.
  const std::vector<Case> cases = {
      {nullptr, false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip", true},
      {"br;q=1, gzip;q=0.5", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0, *", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string fields = "Content-Type: application/json\r\n";
    if (c.acceptEncoding) fields += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
    Answer a = Exchange(_port, Post(cfgnav::kPathFrozen, fields, kFrozenBody));
    const std::string what = c.acceptEncoding ? c.acceptEncoding : "(none)";
    EXPECT_EQ(a.status, 200) << what;
    // Expected on uncompressed answers too: a cache has to know that the answer depends on this
    // header whichever form it stored.
    EXPECT_EQ(a.headers["vary"], "Accept-Encoding") << what;
    EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size())) << what;
    if (c.gzip) {
      EXPECT_EQ(a.headers["content-encoding"], "gzip") << what;
      EXPECT_EQ(Gunzip(a.body), kFrozenAnswer) << what;
    } else {
      EXPECT_EQ(a.headers.count("content-encoding"), 0u) << what;
      EXPECT_EQ(a.body, kFrozenAnswer) << what;
    }
  }
  // Errors too; HEAD gets the header of the answer without its body.
  Answer a = Exchange(_port, "GET /nothing HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Gunzip(a.body), R"({"error":"no such service"})");
  a = Exchange(_port, "HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.status, 404);
  // {"error":"no such service"} is 27 characters long. HEAD announces the length that GET would
  // have sent although no body follows.
  EXPECT_EQ(a.headers["content-length"], "27");
  EXPECT_EQ(a.body, "");
}

TEST_F(CfgnavDemoServerHttp, SlowClientsCannotStarveTheOthers) {
  const auto deadline = std::chrono::milliseconds(1500);
  cfgnav::DemoServerLimits limits;
  limits.requestDeadline = deadline;
  Start(limits);

  // 64 connections: half stop inside the header, half inside the body; each
  // then sends one byte every 250 ms, so no per-read timeout ever expires.
  using Clock = std::chrono::steady_clock;
  // One slow connection. closedAfter doubles as its state: negative while the connection is open,
  // then the seconds from opening to the moment the drop was noticed.
  struct Slow {
    int fd;
    Clock::time_point opened;
    std::string received;
    double closedAfter = -1;  // seconds
  };
  std::vector<Slow> slow;
  const std::string post = Post(cfgnav::kPathFrozen, "", kFrozenBody);
  for (int i = 0; i < 64; ++i) {
    const int fd = Connect(_port);
    // Odd connections stop inside a header field that could go on for ever. Even ones send the
    // full header and 1 of the 46 body bytes; at one byte per 250 ms the other 45 would take over
    // 11 seconds, far beyond the 1.5 second deadline.
    QORSendAll(fd, i % 2 ? "GET " + kInfo + "ENT-FRAME?isUniqueInDB=1 HTTP/1.1\r\nHost: h\r\nX-Pad: "
                         : post.substr(0, post.size() - kFrozenBody.size() + 1));
    slow.push_back({fd, Clock::now(), {}, -1});
  }
  // The trickling thread owns `slow` until it ends.
  std::atomic<int> open{64};
  std::thread trickle([&] {
    while (open > 0) {
      for (Slow& s : slow) {
        if (s.closedAfter >= 0) continue;
        char buffer[4096];
        // MSG_DONTWAIT makes this a poll, so one thread can serve all 64 connections without
        // waiting on any of them. Reading comes before sending so that the 408 answer is collected
        // while the connection can still deliver it.
        const ssize_t n = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) s.received.append(buffer, static_cast<size_t>(n));
        // A return of 0 means the server closed; EAGAIN merely means nothing has arrived yet.
        // MSG_NOSIGNAL is needed because writing to a closed socket would otherwise raise SIGPIPE
        // and end the whole test process.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || send(s.fd, "a", 1, MSG_NOSIGNAL) < 0) {
          s.closedAfter = std::chrono::duration<double>(Clock::now() - s.opened).count();
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // Meanwhile other clients are served at once.
  std::vector<double> waits;
  // Stops 200 ms before the last slow connection reaches its deadline, so the waits are measured
  // while slow connections are still being held.
  const auto attackEnds = slow.back().opened + deadline - std::chrono::milliseconds(200);
  while (Clock::now() < attackEnds) {
    // A new client for each round forces a new connection, so accepting is measured as well as
    // answering.
    httplib::Client client("127.0.0.1", _port);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    const auto asked = Clock::now();
    auto r = client.Post(cfgnav::kPathFrozen, kFrozenBody, "application/json");
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    EXPECT_TRUE(r) << "a client was not answered during the attack";
    if (!r) break;
    EXPECT_EQ(r->body, kFrozenAnswer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Every slow request is dropped at its deadline, not before, with 408.
  const auto giveUp = Clock::now() + deadline + std::chrono::seconds(5);
  while (Clock::now() < giveUp && open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The outcome must be saved first, because the next line sets open to 0 as the signal for the
  // trickling thread to stop. The list may be read again only after the join.
  const bool allDropped = open == 0;
  open = 0;
  trickle.join();
  EXPECT_TRUE(allDropped) << "slow requests outlived their deadline";
  std::vector<double> closed;
  for (const Slow& s : slow) {
    if (s.closedAfter >= 0) {
      // Ten percent of tolerance: with a deadline of 1500 ms a drop after 1.35 s is accepted. The
      // client's clock starts once the first bytes are sent, slightly later than the server may
      // have started counting.
      EXPECT_GE(s.closedAfter, 0.9 * deadline.count() / 1000.0) << "a slow request was dropped before its deadline";
      EXPECT_EQ(s.received.rfind("HTTP/1.1 408 ", 0), 0u) << s.received.substr(0, 40);
      closed.push_back(s.closedAfter);
    }
    close(s.fd);
  }
  // The summary below takes front, back and a middle element, none of which exists in an empty
  // vector.
  ASSERT_FALSE(waits.empty() || closed.empty());
  std::sort(waits.begin(), waits.end());
  std::sort(closed.begin(), closed.end());
  std::printf(
      "%zu requests during the attack: median %.1f ms, max %.1f ms; slow requests dropped after %.2f to %.2f s\n",
      waits.size(), waits[waits.size() / 2], waits.back(), closed.front(), closed.back());
}

// With the cap at 4 and four idle connections, a fifth must get in at the expense of the one that
// has waited longest, not be turned away.
TEST_F(CfgnavDemoServerHttp, AFullServerDropsTheConnectionWaitingLongest) {
  cfgnav::DemoServerLimits limits;
  limits.maxConnections = 4;
  Start(limits);
  // Four connections that never send a request, accepted in this order.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(_port));
    // The pause lets the server accept one connection before the next arrives, so idle[0] is
    // reliably the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string request = "GET " + kInfo + "ENT-FRAME?isUniqueInDB=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const Answer a = Exchange(_port, request);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"isUniqueInDB":false})");
  // The oldest was closed without an answer; the others are still open.
  char byte;
  // A return of 0 is an orderly close with no bytes before it. This call may block for up to the
  // ten-second receive timeout, whereas the checks on the others must not wait, because silence is
  // the expected result there.
  EXPECT_EQ(recv(idle[0], &byte, 1, 0), 0);
  for (size_t i = 1; i < idle.size(); ++i) {
    EXPECT_EQ(recv(idle[i], &byte, 1, MSG_DONTWAIT), -1) << i;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << i;
  }
  for (int fd : idle) close(fd);
}

#if defined(__SANITIZE_THREAD__)
constexpr int kCrowd = 250;  // the race detector slows every handler down
#else
constexpr int kCrowd = 1000;
#endif

// `count` connections that each send the start of a request, then one byte
// per round, and reconnect as soon as the server drops them.
class SlowCrowd {
 public:
  // Opens every connection on the calling thread and starts the worker afterwards, so _fds is
  // never used by two threads at once. When the constructor returns, the whole crowd is connected.
  SlowCrowd(int port, int count) : _port(port), _fds(static_cast<size_t>(count), -1) {
    for (int& fd : _fds) Open(fd);
    _thread = std::thread([this] { Trickle(); });
  }
  // The order matters: the worker may be replacing descriptors until it has been joined, so
  // closing them earlier could miss a new one or close a number already in use elsewhere.
  ~SlowCrowd() {
    _stop = true;
    _thread.join();
    for (int fd : _fds) close(fd);
  }
  int Reconnects() const { return _reconnects; }

 private:
  // Replaces the descriptor in place without closing the old one, which is the caller's job. The
  // header is left inside the X-Pad field, so every further byte just makes that value longer.
  void Open(int& fd) {
    fd = Connect(_port);
    QORSendAll(fd, "POST " + std::string(cfgnav::kPathFrozen) + " HTTP/1.1\r\nHost: h\r\nX-Pad: ");
  }
  void Trickle() {
    while (!_stop) {
      for (int& fd : _fds) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const bool dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        // When dropped is true the send is skipped; otherwise sending the next byte is itself a
        // second test for a lost connection.
        if (dropped || send(fd, "a", 1, MSG_NOSIGNAL) < 0) {
          close(fd);
          Open(fd);
          ++_reconnects;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const int _port;
  std::vector<int> _fds;
  std::atomic<bool> _stop{false};
  std::atomic<int> _reconnects{0};
  std::thread _thread;
};

// Under a crowd of slow connections, with the default cap and with a cap the
// crowd overflows, whole requests are still answered within a second.
TEST_F(CfgnavDemoServerHttp, SlowConnectionsCannotLockOthersOut) {
  // Client and server share this process, so each connection costs two descriptors. A crowd of
  // 1000 needs 2000, and 256 more are kept for everything else. The soft limit is raised to the
  // hard one, and the test is skipped if that is still too low.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < rlim_t(2 * kCrowd + 256))
    GTEST_SKIP() << "too few file descriptors";
  // Runs once with the default cap and once with three quarters of the crowd, which is 750 for
  // 1000 connections. In the second round the crowd exceeds the cap, so the server has to drop
  // connections continually while the crowd reconnects.
  for (const int cap : {cfgnav::DemoServerLimits().maxConnections, kCrowd * 3 / 4}) {
    cfgnav::DemoServerLimits limits;
    limits.maxConnections = cap;
    Start(limits);
    // Declared inside the loop so that its destructor stops and closes the crowd before the next
    // round replaces the server.
    SlowCrowd crowd(_port, kCrowd);
    const std::string request = Post(cfgnav::kPathFrozen, "", kFrozenBody);
    int asked = 0, inTime = 0;
    using Clock = std::chrono::steady_clock;
    for (const auto end = Clock::now() + std::chrono::seconds(4); Clock::now() < end; ++asked) {
      const auto sent = Clock::now();
      const Answer a = Exchange(_port, request);
      if (a.status == 200 && a.body == kFrozenAnswer && Clock::now() - sent < std::chrono::seconds(1)) ++inTime;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("cap %d, %d slow connections (%d reconnections): %d of %d requests answered within 1 s\n", cap, kCrowd,
                crowd.Reconnects(), inTime, asked);
    // Integer arithmetic rounds the requirement down: of 350 requests 346 must be in time, so four
    // may be late.
    EXPECT_GE(inTime, asked * 99 / 100) << "cap " << cap;
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers' allocators and shadow memory: a smaller attack against a
// budget scaled down with it.
constexpr size_t kScale = 8;
#else
constexpr size_t kScale = 1;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The race detector's shadow grows with every byte touched, and the address
// sanitizer keeps freed blocks in quarantine (up to 256 MiB) before reusing
// them: neither figure says anything of the server's.
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// A frozen-evolution request of unknown ids, `bytes` long: its answer is
// about four times as large.
std::string FrozenOfUnknownIds(size_t bytes) {
  std::string body = R"({"version":"1.0","resources":[)";
  char id[16];
  // Each id adds 10 bytes, and the margin of 12 keeps the finished body below the requested size.
  // bytes must exceed 42 so that at least one id is written; the line after the loop relies on a
  // trailing comma to overwrite. The modulo keeps the number at six digits, which fits the buffer.
  for (int i = 0; body.size() + 12 < bytes; ++i) {
    std::snprintf(id, sizeof id, "\"U%06d\",", i % 1000000);
    body += id;
  }
  body.back() = ']';
  return body + "}";
}

// The budget refuses for a while (503, Retry-After) only what a wait could
// let in: on an idle server a body within the cap is answered, and one that
// could never fit the budget gets 413 with its reason. A transfer coding
// other than chunked is refused, not ignored.
TEST_F(CfgnavDemoServerHttp, AnIdleServerAnswersEveryBodyThatCanFit) {
  const std::string frozen = cfgnav::kPathFrozen;
  const auto padded = [](size_t size) {
    return kFrozenBody.substr(0, kFrozenBody.size() - 1) + std::string(size - kFrozenBody.size(), ' ') + "}";
  };
  // At the default cap, with the default budget.
  const std::string atCap = padded(cfgnav::kMaxRequestBytes);
  Answer a = Exchange(_port, Post(frozen, "", atCap));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kFrozenAnswer);

  cfgnav::DemoServerLimits limits;
  limits.budgetBytes = size_t(4) << 20;
  limits.maxRequestBytes = size_t(16) << 20;
  Start(limits);
  const std::string beyond = R"({"error":"request body larger than the server's memory budget"})";
  const std::string large = padded(limits.budgetBytes - (64 << 10));
  const std::string huge = padded(limits.budgetBytes + (1 << 20));
  struct Case {
    const char* what;
    std::string head, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"nearly the budget",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n", large,
       200, kFrozenAnswer},
      {"nearly the budget, chunked", "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunked(large, 60000), 200, kFrozenAnswer},
      {"over the budget",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n", huge,
       413, beyond},
      {"over the budget, chunked", "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunked(huge, 60000), 413, beyond},
      {"gzip as a transfer coding",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Chunked(Compress(kFrozenBody, 31), 1000), 501, R"({"error":"unsupported transfer coding"})"},
  };
  for (const Case& c : cases) {
    a = Upload(_port, c.head, c.body, c.body.size());
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    EXPECT_EQ(a.headers.count("retry-after"), 0u) << c.what;
  }
}

// Clients that send a request with a large answer and never read it hold the
// answer budget, not the memory; the others are still answered.
TEST_F(CfgnavDemoServerHttp, AnswersHeldForClientsThatDoNotReadAreBounded) {
  cfgnav::DemoServerLimits limits;
  limits.budgetBytes /= kScale;
  Start(limits);
  const long before = PeakKiB(true);
  // Built once and shared by all the client threads, which only read it; 96 separate copies of 8
  // MiB would distort the memory figure.
  const std::string request = Post(cfgnav::kPathFrozen, "", FrozenOfUnknownIds((size_t(8) << 20) / kScale));
  std::vector<int> fds(96);
  std::vector<Answer> heads(fds.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < fds.size(); ++i) {
    // Each thread writes only to its own index of fds and heads, and neither vector changes size,
    // so no lock is needed. The main thread reads them after the joins.
    clients.emplace_back([&, i] {
      fds[i] = Connect(_port);
      QORSendAll(fds[i], request);
      // The header of the answer, left unread.
      char head[512];
      // MSG_PEEK leaves the bytes in the socket buffer, so the client still counts as one that
      // does not read. MSG_WAITALL waits for the 12 characters of a status such as "HTTP/1.1 200";
      // if they do not come in time, heads[i] keeps status 0 and the total below fails.
      if (recv(fds[i], head, 12, MSG_PEEK | MSG_WAITALL) != 12) return;
      const ssize_t n = recv(fds[i], head, sizeof head, MSG_PEEK);
      if (n > 0) heads[i] = ParseAnswer(std::string(head, static_cast<size_t>(n)));
    });
  }
  for (std::thread& t : clients) t.join();
  // Sent while all 96 connections are still open, which is the point of the test: one more small
  // request must be served although the others hold answers.
  const Answer small = Exchange(_port, Post(cfgnav::kPathFrozen, "", kFrozenBody));
  const long peak = PeakKiB(false);
  for (int fd : fds) close(fd);
  long answered = 0, refused = 0;
  for (Answer& a : heads) {
    answered += a.status == 200;
    // The 503 answer fits into the 512 bytes that were peeked at, so its body can be compared
    // whole. A 200 answer is cut short there, so its status alone is counted.
    if (a.status != 503) continue;
    ++refused;
    EXPECT_EQ(a.headers["retry-after"], "1");
    EXPECT_EQ(a.body, R"({"error":"server busy"})");
  }
  std::printf("%zu clients of %zu-byte requests: %ld answered, %ld refused; peak memory %ld MiB (%+ld MiB)\n",
              fds.size(), request.size(), answered, refused, peak >> 10, (peak - before) >> 10);
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  // Each client must have got either a full answer or a refusal. A dropped connection or any other
  // status would leave the sum short.
  EXPECT_EQ(answered + refused, long(fds.size()));
  EXPECT_EQ(small.status, 200);
  EXPECT_TRUE(small.body == kFrozenAnswer);
  if (kMemoryMeasured) {
    // The figures are in KiB, so the limit is 600 MiB of growth when kScale is 1.
    EXPECT_LT(peak - before, long(600 << 10) / long(kScale));
  }
}

// `cfgnav serve` with `args`, stopped when this goes away.
class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> args) : _server(WithServe(std::move(args)), true) {
    // The first line is the URL: "http://127.0.0.1:<port>".
    const std::string line =
        _server.ReadUntil([](const std::string& t) { return !t.empty() && (t.back() == '\n' || t.size() >= 63); });
    const size_t colon = line.rfind(':');
    port = colon != std::string::npos ? std::atoi(line.c_str() + colon + 1) : 0;
  }
  int port = 0;

 private:
  static std::vector<std::string> WithServe(std::vector<std::string> args) {
    args.insert(args.begin(), {CFGNAV_BINARY, "serve", "--port", "0"});
    return args;
  }
  QORServerProcess _server;
};

TEST(CfgnavServe, TheBodyCapIsAnOption) {
  ServeProcess serve({"--max-body", "100"});
  ASSERT_GT(serve.port, 0);
  const std::string frozen = cfgnav::kPathFrozen;
  const std::string body = R"({"version":"1.0","resources":["INS-MOTOR-01"]})";
  // Pads the 46-byte body with 54 blanks before the closing brace, giving exactly 100 bytes. One
  // more blank after it makes 101, the smallest size that has to be refused.
  const std::string padded = body.substr(0, body.size() - 1) + std::string(100 - body.size(), ' ') + "}";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"at the cap", Post(frozen, "", padded), 200},
      {"over the cap", Post(frozen, "", padded + " "), 413},
      {"decoded over the cap", Post(frozen, "Content-Encoding: gzip\r\n", Compress(padded + " ", 31)), 413},
      {"chunked over the cap",
       "POST " + frozen + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(padded + " ", 7), 413},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(serve.port, c.request).status, c.status) << c.what;
}

// A million ids in one call, against the embedded server, each of the
// 32 hexadecimal digits that physical ids have (the request is larger than
// the default body cap of `serve`).
TEST(CfgnavServe, AMillionIdsInOneCall) {
  char dir[] = "/tmp/cfgnav-million-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ids = std::string(dir) + "/ids.txt", out = std::string(dir) + "/out.json";
  {
    std::ofstream file(ids);
    char id[40];
    for (uint32_t i = 0; i < 1000000; ++i) {
      std::snprintf(id, sizeof id, "%08X%08X%08X%08X\n", i, i * 2654435761u, ~i, i ^ 0x5BD1E995u);
      file << (i % 1000 ? id : "INS-MOTOR-01\n");
    }
  }
  const std::string command = std::string(CFGNAV_BINARY) + " --demo frozen --ids-from " + ids + " >" + out;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream result(out);
  const std::string text((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind(R"({"rc":"S_OK","code":0,"frozen":[true,false,)", 0), 0u) << text.substr(0, 200);
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 1000000 + 1);
  size_t frozen = 0;
  for (size_t at = text.find("true"); at != std::string::npos; at = text.find("true", at + 4)) ++frozen;
  EXPECT_EQ(frozen, 1000u);
  unlink(ids.c_str());
  unlink(out.c_str());
  rmdir(dir);
}

}  // namespace
