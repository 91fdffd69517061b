// A program built outside the project against the installed library: calls
// the marker function and one operation against a transport of its own. It
// includes headers both by the QORCfgNav/ prefix and without it, one of them
// both ways, as a consumer may mix the forms.
#include <QORCfgNav/QORCfgConfiguredEntityWebServices.h>
#include <QORCfgNav/QORVersion.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgNavWebServicesExport.h"
#include "QORCfgWebServices.h"
#include "QORPLMID.h"
#include "QORWebTransport.h"

namespace {
// Answers every request with one text and keeps the requests.
class CannedTransport : public QORWebTransport {
 public:
  explicit CannedTransport(std::string answer) : _answer(std::move(answer)) {}
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt&) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(request);
    answer = _answer;
    return S_OK;
  }
  std::vector<QORWebRequest> Requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }

 private:
  std::string _answer;
  std::mutex _mutex;
  std::vector<QORWebRequest> _requests;
};
}  // namespace

int main() {
  const int marker = VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices();

  auto transport = std::make_shared<CannedTransport>("{\"isUniqueInDB\": true}");
  QORCfgWebServices::SetTransport(transport);
  QORStandInObject object(QORPLMID::FromPhysicalId("A1B2C3"));
  unsigned char unique = 0;
  const HRESULT rc = QORCfgConfiguredEntityWebServices::IsUnique(&object, unique);
  const std::vector<QORWebRequest> requests = transport->Requests();
  QORCfgWebServices::SetTransport(nullptr);

  const std::string suffix = "/pid:A1B2C3?isUniqueInDB=1";
  const bool sent = requests.size() == 1 && requests[0].method == "GET" && requests[0].path.size() > suffix.size() &&
                    requests[0].path.compare(requests[0].path.size() - suffix.size(), suffix.size(), suffix) == 0;
  std::printf("QORCfgNavWebServices %s: marker %d, IsUnique rc=0x%08X unique=%d, %zu request(s)\n", QOR_VERSION_STRING,
              marker, static_cast<unsigned>(rc), unique, requests.size());
  return marker == 1 && rc == S_OK && unique == 1 && sent ? 0 : 1;
}
