// Runs the README's example: its function must send the is-unique request for
// the identifier it is given and report the server's answer.
#include <QORCfgNav/QORCfgWebServices.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

bool IsUniqueInDatabase(const char* physicalId);

namespace {

// Answers with one text and keeps the requests (one thread only).
class CannedTransport : public QORWebTransport {
 public:
  explicit CannedTransport(std::string answer) : _answer(std::move(answer)) {}
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt&) override {
    requests.push_back(request);
    answer = _answer;
    return S_OK;
  }
  std::vector<QORWebRequest> requests;

 private:
  std::string _answer;
};

bool Check(bool answer, const char* body) {
  auto transport = std::make_shared<CannedTransport>(body);
  QORCfgWebServices::SetTransport(transport);
  const bool unique = IsUniqueInDatabase("A1B2C3");
  const std::vector<QORWebRequest> requests = transport->requests;
  QORCfgWebServices::SetTransport(nullptr);
  const bool sent = requests.size() == 1 && requests[0].path.find("/pid:A1B2C3?") != std::string::npos;
  if (unique != answer || !sent) {
    std::printf("answer %s: got unique=%d after %zu request(s)\n", body, unique, requests.size());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const bool ok = Check(true, "{\"isUniqueInDB\": true}") && Check(false, "{\"isUniqueInDB\": false}") &&
                  Check(false, "{\"isUniqueInDB\": ");
  return ok ? 0 : 1;
}
