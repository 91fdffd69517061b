// The demo server's answers, each computed from the method, the target and
// the body of one request and the data set, without the HTTP layer; and the
// error answer its connection handling shares.
#pragma once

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

struct DemoReply {
  int status = 200;
  std::string body;  // JSON; for an error {"error":"<short reason>"}
};

// Computes the answer to one request. `target` is the request target as
// sent: the path, percent-encoded, then "?" and the query if any. Bad
// requests get 400 with a short reason; nothing here throws on bad input.
DemoReply AnswerRequest(const DataSet& data, const std::string& method, const std::string& target,
                        const std::string& body);

// {"error":"<reason>"} with `status`.
DemoReply ErrorReply(int status, const char* reason);

}  // namespace cfgnav
