// The trace's escaping of a text, for other platform components that show
// untrusted text (a server's words). Internal to the stand-in platform.
#pragma once

#include <string>

namespace qortrace {
// Appends `text` to `out` with tabs, line ends and backslashes as \t \n \r
// \\, every other C0 control, DEL and any byte outside well-formed UTF-8 as
// \xHH, and the C1 and bidirectional controls as \u{XXXX}.
void AppendEscaped(std::string& out, const std::string& text);
}  // namespace qortrace
