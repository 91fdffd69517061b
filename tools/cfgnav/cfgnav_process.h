// cfgnav's process: its exit statuses, its messages on standard error, the
// checked writes of its results, the --output file that a signal never
// leaves half-written, and the way it ends.
#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "cfgnav_output.h"

namespace cfgnav {

constexpr int kExitFailed = 1;    // a negative result, or an exception
constexpr int kExitUsage = 2;     // usage error, invalid input, a setting that cannot work
constexpr int kExitNoServer = 3;  // the demo server cannot start
constexpr int kExitOutput = 4;    // the output cannot be written

// The signals that end a run, each with the status 128 + its number: an
// --output file is removed first, and `serve` stops serving.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Writes "cfgnav: <text>" on standard error, without control characters and
// with the user information of any URL masked: an echoed argument may carry
// a credential.
void Message(const std::string& text);
// The message, then kExitUsage.
int Usage(const std::string& message);

// Standard output refused the tool's text: the reason, then kExitOutput.
int OutputFailed(int err);
// Writes `text` to standard output: 0, or kExitOutput when it cannot.
int WriteOut(const std::string& text);

// Where the result goes: standard output, or the file `path` of --output
// (its temporary until committed; a stop signal removes it). -1 to go on,
// else the exit status.
int OpenOutput(const std::string& path, std::unique_ptr<OutputFile>& file, int& fd);
// Flushes the result and puts the output file in place: the exit status
// (`status`, or kExitOutput).
int CloseOutput(const std::string& path, Sink& out, std::unique_ptr<OutputFile>& file, int status);

// Leaves the process: in a normal build without running destructors or
// freeing memory the operating system is about to take back.
[[noreturn]] void Leave(int status);
// The end of a run whose structures are left to the operating system: the
// process ends here, without unwinding. Sanitizer builds return normally.
int Done(int status);

}  // namespace cfgnav
