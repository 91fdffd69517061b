// Arbitrary bytes as the cookie file (QOR_WS_COOKIE_FILE) a transport starts
// with, then one request to a peer on 127.0.0.1: loading must never crash,
// and whatever of the file is sent must keep the request's head well formed
// (no line break or control character smuggled into a header line).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "QORLoopback.h"
#include "QORWebTransport.h"

namespace {

struct Harness {
  std::mutex mutex;
  std::string head;
  bool seen = false;
  QORLoopbackListener peer{[this](int fd) {
    const QORRawRequest r = QORReadRawRequest(fd, 2000);
    {
      std::lock_guard<std::mutex> lock(mutex);
      head = r.head;
      seen = r.hasHead;
    }
    QORSendAll(fd, QORJsonResponse(200, "{}"));
  }};
  const std::string file = "/tmp/qor_cookie_fuzz_" + std::to_string(getpid());
  ~Harness() { unlink(file.c_str()); }
};

// Every CR ends a line with LF, every LF follows a CR, and a header line
// holds no other control character than a tab.
bool WellFormed(const std::string& head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
      ++i;
    } else if (c == '\n' || (c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  FILE* out = std::fopen(h.file.c_str(), "wb");
  if (!out) return 0;
  const bool written = std::fwrite(data, 1, size, out) == size;
  if (std::fclose(out) != 0 || !written) return 0;
  QORWebSettings s;
  s.baseUrl = h.peer.Url() + "/app";
  s.cookieFile = h.file;
  s.retries = 0;
  s.totalTimeoutMs = 5000;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.head.clear();
    h.seen = false;
  }
  std::string answer;
  QORWebAttempt attempt;
  const HRESULT rc = QORMakeHttpTransport(s)->Attempt({"GET", "/cookies", ""}, answer, attempt);
  std::lock_guard<std::mutex> lock(h.mutex);
  // A file that loads is sent with; one that does not sends nothing.
  if (QOR_SUCCEEDED(rc) != h.seen) std::abort();
  if (h.seen && !WellFormed(h.head)) std::abort();
  return 0;
}
