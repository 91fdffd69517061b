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

// What the server said of an HTTP failure, for the end of its cause: the
// first line of a text body, or the "message" (else "error") member of a
// JSON one, made safe for a terminal and cut to 200 bytes; "" when it said
// nothing usable (no body, HTML, JSON without such a member).
std::string ServersWords(const QORWebFailure& failure);

}  // namespace cfgnav
