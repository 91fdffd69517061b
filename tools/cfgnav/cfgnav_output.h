// Command results of cfgnav, written as they are read from the library's
// outputs: one compact JSON object, or readable tables (--human). Nothing is
// copied into an intermediate tree; a result is a list of fields whose values
// are produced on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cfgnav {

// Buffered output to a file descriptor, or into a text when the descriptor is
// negative. A failed write is kept: Flush() reports it, later writes are
// dropped.
class Sink {
 public:
  explicit Sink(int fd = -1);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Put(char c) {
    if (_used == _buffer.size()) Room(1);
    _buffer[_used++] = c;
  }
  void Put(std::string_view text) {
    if (_buffer.size() - _used < text.size()) Room(text.size());
    std::memcpy(&_buffer[_used], text.data(), text.size());
    _used += text.size();
  }
  // Writes what is buffered; false when a write failed (errno in Error()).
  bool Flush();
  int Error() const { return _error; }
  // Text mode: everything written so far.
  std::string Text() const { return _buffer.substr(0, _used); }

 private:
  static constexpr size_t kChunk = size_t(1) << 16, kLargestChunk = size_t(1) << 20;
  // Makes room for `n` more bytes: drains to the descriptor, or grows.
  void Room(size_t n);
  void Drain();
  int _fd;
  int _error = 0;
  std::string _buffer;  // its size is the capacity in use
  size_t _used = 0;
};

// The file of --output. A regular file (or a new one) is written under a
// temporary name in its own directory and renamed into place once complete,
// so that a failure never leaves a partial file; a symbolic link is followed
// to its final target, which is the file replaced. A target that exists and
// is not a regular file (a device, a FIFO) is written in place, as a shell's
// redirection would.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : _path(std::move(path)) {}
  // Removes the temporary file unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Opens the target or creates the temporary file; false with the reason
  // in `error`.
  bool Open(std::string& error);
  int Fd() const { return _fd; }
  // The temporary file's name (for removal on a signal); null when the
  // target is written in place.
  const char* TemporaryPath() const { return _temporary.empty() ? nullptr : _temporary.c_str(); }
  // Closes the file and renames it to the target; false with the reason,
  // the temporary file removed.
  bool Commit(std::string& error);
  // Closes the file and removes the temporary one: the result is not kept.
  void Abandon();

 private:
  std::string _path, _temporary;
  int _fd = -1;
  bool _committed = false;
};

// The target of one value: a scalar, or a list of scalars.
class Values {
 public:
  virtual ~Values() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Int(int64_t i) = 0;
  // Any bytes: invalid UTF-8 is repaired, control characters escaped or
  // masked by the format.
  virtual void Text(std::string_view text) = 0;
  virtual void BeginList() = 0;
  virtual void EndList() = 0;
};

// One member of a result: a value (scalar or list), or a table of `rows`
// records whose members are the columns.
struct Column {
  const char* key;
  std::function<void(size_t row, Values&)> cell;
};
struct Field {
  enum class Form { Both, JsonOnly, HumanOnly };
  std::string key;
  std::function<void(Values&)> value;  // when not a table
  size_t rows = 0;
  std::vector<Column> columns;  // a table when not empty
  Form form = Form::Both;       // the outputs that show the field
  // Optional: the field's JSON value written in one pass straight into the
  // output, the same text as `value` or the columns give, without a call per
  // value. The readable form always uses `value` or the columns.
  std::function<void(Sink&)> json = nullptr;
  bool IsTable() const { return !columns.empty(); }
};
using Report = std::vector<Field>;

// Pieces of JSON for such writers: a text as WriteJson writes every text,
// and an integer.
void PutJsonText(Sink& out, std::string_view text);
void PutJsonInt(Sink& out, int64_t i);

// The name of a result code: "QOR_E_WS_TIMEOUT", "HTTP 404", or its
// hexadecimal text when it has no name.
std::string ResultName(int32_t code);
// The fields every result starts with: "rc", "code", and "httpStatus" when
// the code is that of a failed HTTP status.
Report ResultFields(int32_t code);

// One line of compact JSON, with its line end. DEL and the C1 and
// bidirectional controls are written as \uXXXX, like the C0 controls.
void WriteJson(const Report& report, Sink& out);
// Readable form: scalars and lists as "key  value" lines, then each
// non-empty table. Texts are shown as Printable() makes them, so answers
// cannot drive the terminal.
void WriteHuman(const Report& report, Sink& out);

// A text safe to show on a terminal: valid UTF-8, C0 controls and DEL shown
// as '?', C1 controls (U+0080 to U+009F) and bidirectional controls (U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) as "\u{XXXX}"; made of at most
// `max` bytes of the text (then "...").
std::string Printable(std::string_view text, size_t max = 200);
// The text with the user-info of every URL in it masked:
// "https://user:secret@host/" becomes "https://user:***@host/", a user-info
// without a colon becomes "***".
std::string MaskUserInfo(std::string_view text);

}  // namespace cfgnav
