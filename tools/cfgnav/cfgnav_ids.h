// The ids of a list command: those of the command line, then those read from
// a file or standard input, one id (or PID=COMPILED_FORM) per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cfgnav_commands.h"

namespace cfgnav {

// The longest line accepted, without its line end.
constexpr size_t kMaxIdLine = 4096;

// Reads id lines as their bytes arrive, in pieces of any size. A trailing CR
// is dropped, blank lines are skipped, and the first line that is too long or
// not a plausible id stops the reading with its line number. Only one line
// is held at a time, so memory stays bounded by the ids accepted.
class IdReader {
 public:
  IdReader(IdList& out, bool withCompiledForm) : _out(out), _withCompiledForm(withCompiledForm) {}
  // False once a line is refused (Error() says which and why).
  bool Add(std::string_view bytes);
  // The last line, when it has no line end; then the ids point into the
  // list's text.
  bool Finish();
  const std::string& Error() const { return _error; }

 private:
  bool Line(std::string_view line);
  bool Refuse(const std::string& why);
  IdList& _out;
  bool _withCompiledForm;
  std::string _partial;  // the line read so far, when its end is not here yet
  size_t _number = 0;
  size_t _accepted = 0;  // ids taken
  std::string _error;
};

// The ids of `args` (checked by the caller), then those of the file at
// `path` ("-": standard input; empty: none). An error message, or empty.
std::string ReadIds(const std::vector<std::string>& args, const std::string& path, bool withCompiledForm, IdList& out);

// The message for a text that is not a plausible id of kind `what`.
std::string BadId(const std::string& what, std::string_view text);

}  // namespace cfgnav
