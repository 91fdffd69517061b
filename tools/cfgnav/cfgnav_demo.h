// `cfgnav demo`: a guided tour of every operation against the embedded
// demo server.
#pragma once

#include "cfgnav_output.h"
#include "demo_server.h"

namespace cfgnav {

// Runs the tour against the running server (the web-service transport is
// set up by the tour itself) and writes it to `out`. Returns the exit
// status: 0 when no operation failed.
int RunDemoTour(const DemoServer& server, long totalTimeoutMs, Sink& out);

}  // namespace cfgnav
