/*
 * Gathers the ids of a list command into one block of text, one per line, and then makes views
 * into it. ReadIds stores the arguments first, and Drain passes the input block by block to
 * IdReader::Add, which cuts it into lines that Line checks and appends to the same text. Finish
 * makes the views last, because text that still grows may move and leave them dangling. The first
 * refusal is kept in the reader, and later calls to Add and Finish fail because of it.
 */
#include "cfgnav_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cfgnav_output.h"

namespace cfgnav {

std::string BadId(const std::string& what, std::string_view text) {
  return "not a plausible " + what + ": '" + Printable(text, 140) +
         "' (1 to 128 letters, digits, '.', '_', ':' or '-', starting with a letter or digit, without '..')";
}

// Returns false so that callers can refuse and return in one statement. `why` must own its text,
// because a line being refused may lie in _partial, which is released here.
bool IdReader::Refuse(const std::string& why) {
  _error = "line " + std::to_string(_number) + ": " + why;
  std::string().swap(_partial);
  return false;
}

bool IdReader::Line(std::string_view line) {
  // Blank lines count too, so the number in a message matches the line in the input.
  ++_number;
  // Done before the length check, so 4096 bytes followed by CR LF are accepted.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxIdLine) return Refuse("longer than " + std::to_string(kMaxIdLine) + " bytes");
  if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
  // Only the id is checked; a compiled form is stored with it as it stands.
  const std::string_view pid = _withCompiledForm ? SplitDomainArg(line).pid : line;
  if (!IsPlausibleId(pid)) return Refuse(BadId("physical id", pid));
  _out.text.append(line.data(), line.size()).push_back('\n');
  ++_accepted;
  return true;
}

bool IdReader::Add(std::string_view bytes) {
  if (!_error.empty()) return false;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // One byte over the limit leaves room for a CR before the line end.
    if (_partial.size() + piece.size() > kMaxIdLine + 1) {
      // Line is not reached for this one, so it is counted here. With a limit of 4096, a piece
      // that brings the line to 4098 bytes stops here, while 4097 bytes without a CR are refused
      // by Line.
      ++_number;
      return Refuse("longer than " + std::to_string(kMaxIdLine) + " bytes");
    }
    if (end == std::string_view::npos) {
      _partial.append(piece.data(), piece.size());
      return true;
    }
    bool ok;
    // A line that lies whole in `bytes` is checked in place; only one split between calls, such as
    // "INS-FR" then "AME-01", is joined in _partial.
    if (_partial.empty()) {
      ok = Line(piece);
    } else {
      _partial.append(piece.data(), piece.size());
      ok = Line(_partial);
      _partial.clear();
    }
    if (!ok) return false;
    bytes.remove_prefix(end + 1);
  }
  return true;
}

bool IdReader::Finish() {
  if (!_error.empty()) return false;
  if (!_partial.empty()) {
    // Moved out first, so that the view given to Line survives Refuse releasing _partial.
    const std::string last = std::move(_partial);
    _partial.clear();
    if (!Line(last)) return false;
  }
  // The text is complete: the ids can point into it.
  const std::string_view all(_out.text);
  _out.ids.clear();
  _out.ids.reserve(_accepted);
  // Every entry was stored with its line end, so the search finds one: "A1\nB2\n" gives 0 to 2,
  // then 3 to 5, and stops at 6.
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\n', start);
    _out.ids.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

namespace {

// Feeds everything `fd` gives to the reader; an errno, or 0. The text of a
// regular file is given its whole room at once rather than grown by copies.
int Drain(int fd, IdReader& reader, std::string& text) {
  // Zeroed, so that after a failed fstat neither file type test holds and reading simply goes on.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < (uint64_t(1) << 32))
    text.reserve(text.size() + static_cast<size_t>(st.st_size) + 1);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // A refused line is no read error: 0 is returned, and Finish then reports the refusal.
      if (!reader.Add(std::string_view(buffer, static_cast<size_t>(n)))) return 0;
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

std::string ReadIds(const std::vector<std::string>& args, const std::string& path, bool withCompiledForm, IdList& out) {
  out.text.clear();
  for (const std::string& a : args) out.text.append(a).push_back('\n');
  IdReader reader(out, withCompiledForm);
  if (!path.empty()) {
    const bool stdinput = path == "-";
    const int fd = stdinput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "--ids-from " + path + ": " + std::strerror(errno);
    // The error is kept as a value, so close cannot change it.
    const int error = Drain(fd, reader, out.text);
    if (!stdinput) close(fd);
    if (error != 0) return "--ids-from " + path + ": " + std::strerror(error);
  }
  if (!reader.Finish()) return "--ids-from " + path + ": " + reader.Error();
  return std::string();
}

}  // namespace cfgnav
