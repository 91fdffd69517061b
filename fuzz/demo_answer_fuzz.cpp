// Feeds arbitrary requests to the demo server's answers, without the HTTP
// layer: the first byte picks the method and the service, the text up to the
// first newline is the rest of the target, what follows is the body. Every
// answer is a JSON object with a status the server may give.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "demo_answers.h"
#include "demo_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kPaths[] = {cfgnav::kPathConfiguredObjectInfo,
                                       cfgnav::kPathContextInfo,
                                       cfgnav::kPathFrozen,
                                       cfgnav::kPathDomains,
                                       cfgnav::kPathProductConfiguration,
                                       ""};
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = rest.find('\n');
  const std::string target = kPaths[pick % 6] + rest.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
  const cfgnav::DemoReply reply =
      cfgnav::AnswerRequest(cfgnav::EmbeddedDataSet(), kMethods[(pick / 6) % 4], target, body);
  const int status = reply.status;
  if (status != 200 && status != 400 && status != 404 && status != 405) std::abort();
  rapidjson::Document doc;
  doc.Parse(reply.body.data(), reply.body.size());
  if (doc.HasParseError() || !doc.IsObject()) std::abort();
  return 0;
}
