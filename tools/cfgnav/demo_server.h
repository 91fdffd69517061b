// The demo server: the seven endpoints of the configuration services,
// answered from a data set, on 127.0.0.1 only.
#pragma once

#include <memory>
#include <string>

#include "demo_data.h"

namespace cfgnav {

// Request paths of the services (the part after the base URL).
constexpr const char* kPathConfiguredObjectInfo =
    "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";
constexpr const char* kPathContextInfo =
    "/resources/modeler/configuration/navigationServices/getMultipleConfigurationContextInfo";
constexpr const char* kPathFrozen =
    "/resources/modeler/configuration/navigationServices/instancesBelongToFrozenEvolution";
constexpr const char* kPathDomains = "/resources/modeler/configuration/expressionServices/getAvailableDomains";
constexpr const char* kPathProductConfiguration =
    "/resources/modeler/configuration/nativeServices/getProductConfigurationObjectInfo/";

// Largest request body accepted (larger ones get 413).
constexpr size_t kMaxRequestBytes = size_t(8) << 20;

struct DemoReply {
  int status = 200;
  std::string body;  // JSON; for an error {"error":"<short reason>"}
};

// Computes the answer to one request. `target` is the request target as
// sent: the path, percent-encoded, then "?" and the query if any. Bad
// requests get 400 with a short reason; nothing here throws on bad input.
DemoReply AnswerRequest(const DataSet& data, const std::string& method, const std::string& target,
                        const std::string& body);

class DemoServer {
 public:
  explicit DemoServer(DataSet data);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds 127.0.0.1 on `port` (0: a free port) and serves on a background
  // thread. False, with a reason, when the port cannot be bound.
  bool Start(int port, std::string& error);
  // Stops serving and waits for the thread; also done by the destructor.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  const DataSet& Data() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace cfgnav
