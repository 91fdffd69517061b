// The base URL and a request's path meet with exactly one slash, however the
// host or the environment writes the base URL.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "QORHttplibServer.h"
#include "QORTestSupport.h"

namespace {
class BaseUrlTest : public QORPlatformTest {
 protected:
  void TearDown() override {
    unsetenv("QOR_WS_BASE_URL");
    QORPlatformTest::TearDown();
  }
  // The path the server saw for one GET of `path` through `settings`.
  std::string Seen(const QORWebSettings& settings, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _seen.clear();
    }
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
    QORUnicodeString answer;
    const HRESULT hr = QORCfgWebServices::CallWebService("GET", QORUnicodeString(path), QORUnicodeString(), answer);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    EXPECT_EQ(answer, "{}");
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }

  std::mutex _mutex;
  std::string _seen;
  QORHttplibServer _server{[this](httplib::Server& s) {
    s.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _seen = request.path;
      }
      response.set_content(
          request.path.rfind("/app/resources/", 0) == 0 || request.path.rfind("/resources/", 0) == 0 ? "{}" : "",
          "application/json");
      if (response.body.empty()) response.status = 404;
    });
  }};
};

TEST_F(BaseUrlTest, BaseAndPathMeetWithOneSlash) {
  ASSERT_GT(_server.Port(), 0);
  const std::string url = _server.Url();
  struct Case {
    std::string base, path, seen;
  };
  const std::vector<Case> cases = {
      {url, "/resources/a", "/resources/a"},
      {url + "/", "/resources/a", "/resources/a"},
      {url + "//", "/resources/a", "/resources/a"},
      {url + "/", "resources/a", "/resources/a"},
      {url + "/app", "/resources/a", "/app/resources/a"},
      {url + "/app/", "/resources/a", "/app/resources/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    QORWebSettings settings;
    settings.baseUrl = c.base;
    EXPECT_EQ(Seen(settings, c.path), c.seen);
    // The same base URL from the environment.
    ASSERT_EQ(setenv("QOR_WS_BASE_URL", c.base.c_str(), 1), 0);
    EXPECT_EQ(Seen(QORWebSettings::FromEnvironment(), c.path), c.seen);
  }
}
}  // namespace
