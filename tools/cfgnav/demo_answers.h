// The demo server's answers, computed from the request alone (AnswerRequest
// in demo_server.h), and the error answer its connection handling shares.
#pragma once

#include "demo_server.h"

namespace cfgnav {

// {"error":"<reason>"} with `status`.
DemoReply ErrorReply(int status, const char* reason);

}  // namespace cfgnav
