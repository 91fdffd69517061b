// Why an operation failed, in the words of its user: what the connection or
// the server did, or what the answer lacked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QORCfgWebServices.h"

namespace cfgnav {

// The cause of the failed result `rc`: from `failure` (the web-service
// layer's record of the call) when it has one, else from the result and the
// operation's own error messages (which name the member an answer lacks).
std::string Cause(int32_t rc, const QORWebFailure& failure, const std::vector<std::string>& messages);

}  // namespace cfgnav
