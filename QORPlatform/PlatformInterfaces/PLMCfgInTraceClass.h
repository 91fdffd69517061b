/// \file
/// Trace facility of the stand-in platform.
///
/// A line is one text line of tab-separated fields: level, file base name
/// (empty when no file is given), line number, method text, then the inserted
/// text, in which tabs, line ends and backslashes are escaped (`\t`, `\n`,
/// `\r`, `\\`), every other C0 control, DEL and any byte outside well-formed
/// UTF-8 is written as `\xHH`, and the C1 controls (U+0080 to U+009F) and the
/// bidirectional controls (U+200E, U+200F, U+202A to U+202E, U+2066 to
/// U+2069) as `\u{XXXX}`.
///
/// Settings, read when first needed:
///
///     QOR_TRACE=1             turns tracing on (off by default)
///     QOR_TRACE_PERFO=1       turns performance tracing on
///     QOR_TRACE_FILE=path     destination (appended to): a regular file or a
///                             character device; standard error when unset,
///                             "-", or a path that is neither (a FIFO, a socket)
///
/// Error lines are written whatever the setting, to the same destination.
#pragma once

#include <functional>
#include <string>

#include "QORSystem.h"
#include "QORUnicodeString.h"

/// One written trace line, with all its fields, as a sink receives it.
struct QORTraceLine {
  std::string object;  ///< name of the trace object
  int level = 0;       ///< the level the line was written at
  std::string file;    ///< base name, empty when none was given
  int line = 0;        ///< line number in that file
  std::string method;  ///< the method text of the writing thread
  std::string text;    ///< the insertions, unescaped
};

/// A trace object: a component's named source of trace lines. Each thread
/// builds its own line (beginTrace, the insertions, endTraceWithLineNumber).
class QOR_PLATFORM_API PLMCfgInTraceClass {
 public:
  /// A trace object called \a name, of the trace domain \a domain.
  /// \param name the object's name, shown to a sink; null for no name.
  /// \param domain the trace domain; null for none.
  PLMCfgInTraceClass(const char* name, const char* domain);
  ~PLMCfgInTraceClass();
  PLMCfgInTraceClass(const PLMCfgInTraceClass&) = delete;
  PLMCfgInTraceClass& operator=(const PLMCfgInTraceClass&) = delete;

  /// Whether tracing is on (QOR_TRACE, SetActivated).
  /// \return true when tracing is on, for every trace object.
  bool IsActivated() const;
  /// Whether performance tracing is on (QOR_TRACE_PERFO, SetPerfoActivated).
  /// \return true when performance tracing is on, for every trace object.
  bool IsPerfoActivated() const;

  /// The method text shown with this thread's lines of this object.
  /// \param method the text, copied; null clears it.
  void SetMethod(const char* method);
  /// Clears this thread's method text of this object.
  void RemoveMethod();

  /// Starts this thread's line, dropping any text of a line not completed.
  /// \param level the line's level; the one written is the level given to
  ///        endTraceWithLineNumber.
  /// \return this object, for the insertions.
  PLMCfgInTraceClass& beginTrace(int level);
  /// Appends \a text (null appends nothing) to this thread's line.
  /// \param text the characters, up to their NUL.
  /// \return this object.
  PLMCfgInTraceClass& operator<<(const char* text);
  /// Appends \a value in decimal to this thread's line.
  /// \param value the number to append.
  /// \return this object.
  PLMCfgInTraceClass& operator<<(int value);
  /// Appends \a value in decimal to this thread's line.
  /// \param value the number to append.
  /// \return this object.
  PLMCfgInTraceClass& operator<<(long value);
  /// Appends the characters of \a text to this thread's line.
  /// \param text the text to append, all its bytes.
  /// \return this object.
  PLMCfgInTraceClass& operator<<(const QORUnicodeString& text);
  /// Completes this thread's line and writes it; `file` may be null. The
  /// line is written whether tracing is on or not: the caller asks
  /// IsActivated first.
  /// \param level the level written in the line's first field.
  /// \param line the line number written in the third field.
  /// \param file the source file, of which the base name is written; null
  ///        for none.
  void endTraceWithLineNumber(int level, int line, const char* file);

  /// The marker line that opens a group of error lines: "!!! ERROR !!!".
  /// \return the marker text, a static string.
  static const char* GetError();
  /// The indent of the error lines after the marker: four blanks.
  /// \return the indent text, a static string.
  static const char* GetErrorIndent();

  /// The name of a result code, or null when the table has none.
  struct QOR_PLATFORM_API MacroTable {
    /// The name of \a code ("E_FAIL", "QOR_E_WS_TIMEOUT"), or null.
    /// \param code the result code, as an HRESULT or its unsigned 32 bits.
    /// \return the code's name, a static string; null for a code without a
    ///         name and for a value outside 32 bits.
    const char* Find(long code) const;
  };
  /// The names of the library's and the platform's result codes.
  static const MacroTable valueToMacro;

  /// The name the object was made with.
  /// \return the name; empty when it was made with null.
  const std::string& Name() const { return _name; }

  /// Settings for hosts and tests. SetActivated overrides QOR_TRACE.
  /// \param on true turns tracing on, false off.
  static void SetActivated(bool on);
  /// Turns performance tracing on or off; overrides QOR_TRACE_PERFO.
  /// \param on true turns performance tracing on, false off.
  static void SetPerfoActivated(bool on);
  /// Destination: a file path, "-" for standard error. False, leaving the
  /// destination as it was (errno says why when it can), for a path that
  /// cannot be opened without blocking, is neither a regular file nor a
  /// character device, or refuses writes.
  /// \param path the file to append to (made when absent); empty or "-" for
  ///        standard error. Overrides QOR_TRACE_FILE.
  /// \return true when later lines go to the new destination.
  static bool SetDestination(const std::string& path);
  /// Every written line also goes to the sink when one is set (tests record
  /// lines with it); an empty function removes it. With `exclusive` the lines
  /// go to the sink only.
  typedef std::function<void(const QORTraceLine&)> Sink;
  /// Sets the sink (see Sink); with \a exclusive the lines go to it only.
  /// \param sink the function that receives every later line, unescaped;
  ///        empty removes the sink.
  /// \param exclusive true: the lines go to the sink only; false: also to
  ///        the destination.
  static void SetSink(Sink sink, bool exclusive = true);

 private:
  std::string _name;
  std::string _domain;
};

/// One sink for every line the platform writes for a host: the platform
/// log's lines (QORPlatformLog) and the trace's lines, error lines included.
/// By default log lines go to standard error and trace lines to the trace
/// destination (QOR_TRACE_FILE, standard error when unset).
namespace QORPlatformDiagnostics {
/// A line as the sink receives it.
struct Line {
  /// Which kind of line.
  enum class Source {
    Log,   ///< a platform log line: `component` and `text`
    Trace  ///< a trace line: `trace` holds all its fields, `text` its text
  };
  Source source = Source::Log;  ///< which kind of line
  std::string component;        ///< Log: the writing component; Trace: the trace object's name
  std::string text;             ///< the message, or the trace line's text (unescaped)
  QORTraceLine trace;           ///< Trace: the whole line; empty for a log line
};
/// Receives every line; called from the writing thread, one line at a time
/// per kind.
typedef std::function<void(const Line&)> Sink;
/// Routes both kinds of line to \a sink only (the trace's destination and
/// standard error get neither); an empty function restores both defaults.
/// The same as QORPlatformLog::SetSink and PLMCfgInTraceClass::SetSink with
/// `exclusive`, in one call.
/// \param sink the function that receives every later line.
QOR_PLATFORM_API void SetSink(Sink sink);
}  // namespace QORPlatformDiagnostics
