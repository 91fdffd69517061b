// The run of one cfgnav command line: its arguments checked, then the
// command executed (one operation, one per id over several threads, the
// tour, the server or the help) with its result, error line and exit status.
#pragma once

namespace cfgnav {

// Runs the command line: the exit status.
int Run(int argc, char** argv);

}  // namespace cfgnav
