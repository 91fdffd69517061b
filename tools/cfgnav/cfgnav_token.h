// --token-command: the user's command that prints the Authorization value,
// run when the web-service layer asks for one (before the first request and
// after a 401), the way a credential helper is.
#pragma once

#include <string>

#include "QORWebTransport.h"

namespace cfgnav {

// Largest output of a token command.
constexpr size_t kMaxTokenOutput = size_t(64) << 10;

// Runs `command` with /bin/sh -c in its own process group, standard input on
// /dev/null, standard error the tool's, no other descriptor, the default
// signal dispositions and an empty signal mask. Its standard output, read to
// its end (at most 64 KiB), must hold the value on its first line (without
// the line end and trailing blanks: non-empty, no control character), and
// it must exit with status 0 within `timeLimitMs`; past the limit, or past
// 64 KiB, its whole process group is killed. It is always waited for.
// Returns "" with the value in `out_value`, or why there is none, in words
// that never quote its output.
std::string RunTokenCommand(const std::string& command, long long timeLimitMs, std::string& out_value);

// The value a token command printed: the first line of `output`, without
// its line end and trailing blanks, non-empty and without control characters,
// in `out_value` with "" returned; or why there is none (never quoting the
// output), `out_value` left as it was.
std::string TokenOfOutput(const std::string& output, std::string& out_value);

// The credential provider of --token-command: RunTokenCommand within the
// time the call has left.
QORWebCredentials TokenCommandCredentials(const std::string& command);

}  // namespace cfgnav
