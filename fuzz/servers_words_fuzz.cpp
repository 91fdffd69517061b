// Feeds arbitrary bytes to cfgnav's reading of a server's words on an HTTP
// failure. The first byte chooses the content type; the rest is the body as
// the web-service layer keeps it (escaped text, though any bytes may come).
// The words must be one short line without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QORWebTransport.h"
#include "cfgnav_cause.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"",          "text/plain",      "application/json; charset=utf-8",
                                       "text/html", "application/xml", "application/problem+json"};
  QORWebFailure failure;
  failure.kind = QORWebFailure::Kind::Http;
  failure.detail = QORWebFailure::Detail::HttpStatus;
  failure.httpStatus = 500;
  failure.contentType = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  failure.httpBody.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string words = cfgnav::ServersWords(failure);
  // At most 200 bytes of the body, each shown as at most 8 bytes
  // ("\u{XXXX}"), then "...".
  if (words.size() > 200 * 8 + 3) std::abort();
  for (const char c : words) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();
  }
  return 0;
}
