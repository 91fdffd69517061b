// IsUnique and HasConfigurationRevisions over real HTTP against a loopback
// server in the test process.
#include <chrono>
#include <mutex>
#include <thread>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORHttplibServer.h"
#include "QORTestSupport.h"

namespace {
// Records each request's target and client port, and answers by the id.
class LoopbackServer {
 public:
  std::string Url() const { return _http.Url(); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  std::vector<int> Ports() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _ports;
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _seen.push_back(req.method + " " + req.target);
      _ports.push_back(req.remote_port);
    }
    if (req.target.find("pid:SLOW") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (req.target.find("pid:MISSING") != std::string::npos) {
      res.status = 404;
      res.set_content("{\"isUniqueInDB\": true}", "application/json");
      return;
    }
    if (req.target.find("pid:BROKEN") != std::string::npos) {
      res.status = 500;
      return;
    }
    res.set_content("{\"isUniqueInDB\": true, \"hasConfigurationRevision\": false}", "application/json");
  }

  std::mutex _mutex;
  std::vector<std::string> _seen;
  std::vector<int> _ports;
  // Last: stopped before what its handler uses goes away.
  QORHttplibServer _http{[this](httplib::Server& server) {
    server.Get(R"(/resources/.*)", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server.set_keep_alive_timeout(1);
  }};
};

class SingleEntityHttpTest : public QORPlatformTest {
 protected:
  // A generous timeout, so that a loaded machine does not fail the test; the
  // slow case shortens it.
  void Use(const std::string& url, long totalTimeoutMs = 5000) {
    QORWebSettings settings;
    settings.baseUrl = url;
    settings.totalTimeoutMs = totalTimeoutMs;
    settings.connectTimeoutMs = 5000;
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  }
  LoopbackServer server;
};

TEST_F(SingleEntityHttpTest, BothQuestionsOverOneConnection) {
  Use(server.Url());
  QORStandInObject object(Pid("A1B2"));
  unsigned char unique = 0, revisions = 1;
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, unique), S_OK);
  EXPECT_EQ(QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, revisions), S_OK);
  EXPECT_EQ(unique, 1);
  EXPECT_EQ(revisions, 0);
  const std::string base = "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:A1B2";
  EXPECT_EQ(server.Seen(), (std::vector<std::string>{"GET " + base + "?isUniqueInDB=1",
                                                     "GET " + base + "?hasConfigurationRevision=1"}));
  std::vector<int> ports = server.Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);  // the connection was kept alive and reused
}

TEST_F(SingleEntityHttpTest, FailuresGiveDistinctCodesAndLeaveTheFlag) {
  // A port that was free a moment ago refuses connections.
  int closedPort = QORClosedLoopbackPort();
  struct Case {
    const char* pid;
    std::string url;
    HRESULT rc;
  };
  const Case cases[] = {
      {"MISSING", server.Url(), QOR_E_WS_HTTP_STATUS(404)},
      {"BROKEN", server.Url(), QOR_E_WS_HTTP_STATUS(500)},
      {"SLOW", server.Url(), QOR_E_WS_TIMEOUT},
      {"A1", "http://127.0.0.1:" + std::to_string(closedPort), QOR_E_WS_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    Use(c.url, c.rc == QOR_E_WS_TIMEOUT ? 300 : 5000);
    QORStandInObject object(Pid(c.pid));
    unsigned char flag = 7;
    EXPECT_EQ(QORCfgConfiguredEntityWebServices::IsUnique(&object, flag), c.rc);
    EXPECT_EQ(flag, 7);
  }
}
}  // namespace
