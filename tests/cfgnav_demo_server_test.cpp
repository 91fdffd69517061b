// The demo server of cfgnav in-process: its data-set loader and the answers
// it computes from each request, good and bad.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "demo_data.h"
#include "demo_server.h"

namespace {

using cfgnav::AnswerRequest;
using cfgnav::DataSet;
using cfgnav::DemoReply;

const std::string kInfo = cfgnav::kPathConfiguredObjectInfo;
const std::string kProdConf = cfgnav::kPathProductConfiguration;

const DataSet& Sample() {
  static const DataSet data = [] {
    DataSet ds;
    std::string error;
    EXPECT_TRUE(cfgnav::LoadDataSet(cfgnav::EmbeddedDataSetText(), ds, error)) << error;
    return ds;
  }();
  return data;
}

TEST(CfgnavDataSet, BundledSampleCoversEveryState) {
  const DataSet& ds = Sample();
  std::set<std::string> types, changes, criteria;
  bool frozen = false, notFrozen = false, unindexed = false, configured = false, notConfigured = false, graph = false,
       noGraph = false;
  for (const auto& i : ds.instances) {
    (i.frozen ? frozen : notFrozen) = true;
    if (i.effectivityType.empty()) unindexed = true;
    types.insert(i.effectivityType);
    changes.insert(i.configuredChange);
  }
  for (const auto& e : ds.entities) {
    (e.configured ? configured : notConfigured) = true;
    if (e.configured) (e.hasGraph ? graph : noGraph) = true;
    criteria.insert(e.criteria.begin(), e.criteria.end());
  }
  for (const char* t : {"EVOLUTION", "VARIANT", "EVOLUTION_AND_VARIANT", "CONFIG_CHANGE", "NONE", ""})
    EXPECT_TRUE(types.count(t)) << t;
  for (const char* c : {"ALL_CHANGES_COMPLETED", "AT_LEAST_ONE_ACTIVE_CHANGE", "NO_CHANGE"})
    EXPECT_TRUE(changes.count(c)) << c;
  EXPECT_EQ(criteria, (std::set<std::string>{"productState", "manufacturingPlan", "unit", "globalDate",
                                             "contextualDate", "milestone", "feature"}));
  EXPECT_TRUE(frozen && notFrozen && unindexed && configured && notConfigured && graph && noGraph);
  for (const auto& d : ds.dictionaries) EXPECT_TRUE(!d.name.empty() && !d.marketingName.empty()) << d.pid;
  ASSERT_FALSE(ds.productConfigurations.empty());
  EXPECT_FALSE(ds.productConfigurations[0].members.empty());
}

TEST(CfgnavDataSet, RejectsInvalidSetsWithTheirPlace) {
  struct Case {
    std::string text;
    std::string error;  // expected start of the reason
  };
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
  };
  for (const Case& c : cases) {
    DataSet ds;
    ds.entities.resize(1);
    std::string error;
    EXPECT_FALSE(cfgnav::LoadDataSet(c.text, ds, error)) << c.text.substr(0, 80);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    EXPECT_EQ(ds.entities.size(), 1u) << "a failed load leaves the data set unchanged";
  }
}

TEST(CfgnavDataSet, FileThatCannotBeReadIsReported) {
  DataSet ds;
  std::string error;
  EXPECT_FALSE(cfgnav::LoadDataSetFile("/nonexistent/cfgnav-data.json", ds, error));
  EXPECT_EQ(error, "cannot be read");
  error.clear();
  EXPECT_FALSE(cfgnav::LoadDataSetFile("/", ds, error));
  EXPECT_EQ(error, "cannot be read");
}

struct Exchange {
  std::string method, target, body;
  int status;
  std::string answer;
};

void Check(const std::vector<Exchange>& cases) {
  for (const Exchange& c : cases) {
    const DemoReply r = AnswerRequest(Sample(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body.substr(0, 80);
  }
}

TEST(CfgnavDemoServer, AnswersComputedFromTheRequest) {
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
  auto error = [](const char* reason) { return std::string("{\"error\":\"") + reason + "\"}"; };
  const std::string deep = "{\"version\":\"1.0\",\"resources\":" + std::string(100000, '[');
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
  ASSERT_TRUE(server.Start(0, error)) << error;
  EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.Port()));

  httplib::Client client("127.0.0.1", server.Port());
  auto post = client.Post(cfgnav::kPathFrozen, R"({"version":"1.0","resources":["INS-MOTOR-01"]})", "application/json");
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
  EXPECT_FALSE(second.Start(server.Port(), error));
  EXPECT_EQ(error, "cannot bind 127.0.0.1:" + std::to_string(server.Port()));
  server.Stop();
}

}  // namespace
