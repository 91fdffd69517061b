// `cfgnav demo`: a guided tour of every operation against the embedded
// demo server.
#pragma once

#include "QORCfgWebServices.h"
#include "cfgnav_output.h"
#include "demo_server.h"

namespace cfgnav {

// Runs the tour against the running server, through a transport made from
// the tool's `settings` with the server's URL as their base, and writes it
// to `out`. Returns the exit status: 0 when no operation failed.
int RunDemoTour(const DemoServer& server, QORWebSettings settings, Sink& out);

}  // namespace cfgnav
