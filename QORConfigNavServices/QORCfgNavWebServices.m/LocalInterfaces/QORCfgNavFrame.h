// The trace scope every operation runs in: entry line, exit guard, step,
// value, error and result lines.
//
// Every line but the error lines is written only when the trace object is
// activated; the QOR_* macros below test that before they evaluate their
// arguments, so nothing is formatted when tracing is off.
#pragma once

#include <new>

#include "PLMCfgInTraceClass.h"
#include "QORPLMID.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

namespace QORCfgNav {

// The part of a source path after its last separator.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

class Frame {
 public:
  // Entry: the method text and the entry line; arms the exit guard.
  Frame(PLMCfgInTraceClass* trace, const char* file, const char* signature, int headLine)
      : _trace(trace), _file(file), _headLine(headLine) {
    if (_trace->IsActivated()) {
      _trace->SetMethod(signature);
      _trace->beginTrace(1);
      _trace->endTraceWithLineNumber(1, _headLine, _file);
    }
  }
  // Exit guard: the exit line, also when an exception leaves the operation.
  // A line that cannot be written for want of memory is lost: a destructor
  // that threw would end the process, and the operation's own result or
  // exception still reaches the caller.
  ~Frame() {
    if (_trace->IsActivated()) {
      try {
        _trace->beginTrace(2);
        _trace->endTraceWithLineNumber(2, _headLine, nullptr);
        _trace->RemoveMethod();
      } catch (const std::bad_alloc&) {
      }
    }
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  bool On() const { return _trace->IsActivated(); }

  void Step(int line, const char* message) const {
    _trace->beginTrace(0) << message;
    End(line);
  }
  // label = [text]
  void Value(int line, const char* label, const QORUnicodeString& value) const {
    QORUnicodeString text(" = [");
    text += value;
    text += "]";
    _trace->beginTrace(0) << label << text;
    End(line);
  }
  // label = [identifier], or label = [ QORPLMID_Null ] for a null identifier.
  void Id(int line, const char* label, const QORPLMID& id) const {
    _trace->beginTrace(0) << label;
    if (id.Size() == 0)
      *_trace << " = [ QORPLMID_Null ]";
    else
      *_trace << " = [" << id.ToString(0) << "]";
    End(line);
  }
  // label = count
  void Count(int line, const char* label, int count) const {
    _trace->beginTrace(0) << label << " = " << count;
    End(line);
  }
  // label = TRUE / FALSE
  void Flag(int line, const char* label, bool flag) const {
    _trace->beginTrace(0) << label << (flag ? " = TRUE" : " = FALSE");
    End(line);
  }
  // A line of one text (a record's text form, or a single-line message).
  void Text(int line, const QORUnicodeString& text) const {
    _trace->beginTrace(0) << text;
    End(line);
  }
  // Starts a level-0 line of several insertions; finish it with End(line).
  PLMCfgInTraceClass& Begin() const { return _trace->beginTrace(0); }
  void End(int line) const { _trace->endTraceWithLineNumber(0, line, _file); }

  // The two error lines, written whether tracing is on or not.
  void Error(int line, const char* message) const {
    _trace->beginTrace(0) << PLMCfgInTraceClass::GetError();
    End(line);
    _trace->beginTrace(0) << PLMCfgInTraceClass::GetErrorIndent() << message;
    End(line);
  }
  void Error(int line, const QORUnicodeString& message) const { Error(line, message.ConvertToChar()); }

  // The result line; returns the result.
  HRESULT Result(int line, HRESULT rc) const {
    if (_trace->IsActivated()) {
      _trace->beginTrace(0) << "rc"
                            << " = ";
      if (const char* name = PLMCfgInTraceClass::valueToMacro.Find(static_cast<long>(rc)))
        *_trace << name;
      else
        *_trace << static_cast<long>(rc);
      End(line);
    }
    return rc;
  }

 private:
  PLMCfgInTraceClass* _trace;
  const char* _file;
  int _headLine;
};

}  // namespace QORCfgNav

// Trace lines of the operation whose frame is the local `frame`. Arguments are
// evaluated only when tracing is on.
#define QOR_STEP(message)                          \
  do {                                             \
    if (frame.On()) frame.Step(__LINE__, message); \
  } while (0)
#define QOR_VALUE(label, text)                          \
  do {                                                  \
    if (frame.On()) frame.Value(__LINE__, label, text); \
  } while (0)
#define QOR_ID(label, id)                          \
  do {                                             \
    if (frame.On()) frame.Id(__LINE__, label, id); \
  } while (0)
#define QOR_COUNT(label, count)                          \
  do {                                                   \
    if (frame.On()) frame.Count(__LINE__, label, count); \
  } while (0)
#define QOR_FLAG(label, flag)                          \
  do {                                                 \
    if (frame.On()) frame.Flag(__LINE__, label, flag); \
  } while (0)
#define QOR_TEXT(text)                          \
  do {                                          \
    if (frame.On()) frame.Text(__LINE__, text); \
  } while (0)
// The two error lines; always written.
#define QOR_ERROR(message) frame.Error(__LINE__, message)
