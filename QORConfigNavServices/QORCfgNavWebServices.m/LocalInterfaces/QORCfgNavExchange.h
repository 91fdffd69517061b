// The web-service exchange shared by the operations: path and method, the
// 404 test switch, the body that starts with "version", the test-provider
// bypass, the call, the empty-answer rule and the parse; and the answer
// readers the walks use.
#pragma once

#include <string>
#include <utility>

#include "QORCfgInfraServices.h"
#include "QORCfgNavFrame.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

namespace QORCfgNav {

// A switch read once from the environment: on when the variable is set.
// Operations keep theirs as function-local statics, so the lookup happens at
// the first call (thread-safely) and never again.
class EnvSwitch {
 public:
  explicit EnvSwitch(const char* variable) : _on(QORGetEnv(variable) != nullptr) {}
  bool On() const { return _on; }

 private:
  bool _on;
};

constexpr const char* k404Path = "/url/pipo/pour/404";

class Exchange {
 public:
  // Sets the path and the method; under the 404 test switch the path is the
  // 404 text, and what the operation appends later goes after it.
  Exchange(const Frame& frame, int line, const char* method, const char* basePath, const EnvSwitch& switch404)
      : _frame(frame), _method(method), _path(switch404.On() ? k404Path : basePath) {
    if (_frame.On()) _frame.Step(line, "Set the WebService path");
  }
  // The answer's memory goes back to the thread for its next call.
  ~Exchange() { QORCfgWebServices::ReleaseAnswer(_answer); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  QORUnicodeString& Path() { return _path; }
  QOROmxJsonObject& Body() { return _body; }

  // "build in_json": the body's first member is "version".
  void StartBody(int line, const char* version) {
    if (_frame.On()) _frame.Step(line, "build in_json");
    _body.PutString(QOROmxKeyString("version"), version);
  }

  // True when the client runs on a test provider: the operation then leaves
  // with S_OK without calling the server.
  bool TestProviderBypass(int line) const {
    if (!QORCfgInfraServices::IsATSTProvider()) return false;
    if (_frame.On()) _frame.Step(line, "Disable web service call as it's a TST provider ODT");
    return true;
  }

  // Sends the body, then applies the empty-answer rule and parses the answer.
  // `walk` tells whether `root` holds an answer to walk; otherwise the
  // operation returns the result as it is. The body is released once sent,
  // and the answer's text goes back to the thread once parsed: the value tree
  // holds its own copy of every string, so neither stays beside the walk.
  HRESULT Send(int line, QOROmxAny& root, bool& walk) {
    walk = false;
    // A body the writer could not build faithfully (a text that is not
    // UTF-8) is not sent.
    if (_body.Status() < 0) {
      _frame.Error(line, "ERROR: build in_json failed");
      return _body.Status();
    }
    HRESULT rc = Call(line);
    if (rc < 0) {
      _frame.Error(line, "ERROR: CallWebService failed");
      return rc;
    }
    if (_frame.On()) {
      _frame.Step(line, "We need to retrieve the Json");
      _frame.Value(line, "out_json", _answer);
      _frame.Step(line, "If the outJson is empty, then return S_OK");
    }
    // Only an answer without a byte is empty. One whose bytes begin no
    // character (stray continuation bytes) counts no character either, but
    // it is not text: taking it for "nothing to report" would turn a broken
    // answer into a success, so it goes to the parser and fails there.
    if (_answer.IsEmpty()) {
      if (_frame.On()) _frame.Step(line, "out_json is empty");
      return S_OK;
    }
    rc = QOROmxJson().parse(QOROmxUTF8String(_answer), root);
    QORCfgWebServices::ReleaseAnswer(_answer);
    if (rc < 0) {
      _frame.Error(line, "ERROR: parse failed");
      return rc;
    }
    walk = true;
    return rc;
  }

 private:
  HRESULT Call(int line) {
    QORUnicodeString body = _body.TakeString();
    if (_frame.On()) _frame.Value(line, "in_json", body);
    if (_frame.On()) _frame.Step(line, "call the web service");
    return QORCfgWebServices::CallWebService(_method, _path, std::move(body), _answer);
  }

  const Frame& _frame;
  QORUnicodeString _method;
  QORUnicodeString _path;
  QOROmxJsonObject _body;
  QORUnicodeString _answer;
};

// Answer texts are compared with the platform's Compare, which gives 2 for
// identical texts and 0 for texts that are not alike; other values report a
// likeness short of identity.
// The table texts (effectivity types, change states, flags) must be
// identical to match.
inline bool Identical(const QORUnicodeString& text, const QORUnicodeString& expected) {
  return text.Compare(expected) == 2;
}
// The status texts match on any likeness the comparison reports.
inline bool Alike(const QORUnicodeString& text, const QORUnicodeString& expected) {
  return text.Compare(expected) != 0;
}

constexpr const char* kReadError = "ERROR: TryGetString failed";

// Reads an operation's answer. Each read writes the error lines of its failed
// step, with the line that asked for it, and returns that step's result; on
// success the result of the last platform call. Members read as text go
// through one held value, so that such a read takes no new reference to the
// document; that value keeps the document alive, so a walker lives no longer
// than the walk. Reads go through the QOR_* macros below, which give the line.
class Walker {
 public:
  explicit Walker(const Frame& frame) : _frame(frame) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Looks up a member.
  HRESULT Member(int line, const QOROmxAny& object, const char* key, QOROmxAny& out, const char* lookupError) const {
    const HRESULT rc = object.MapGetValue(QOROmxKeyString(key), out);
    if (rc < 0) _frame.Error(line, lookupError);
    return rc;
  }
  // Looks up a member that must be an array. A member of another type fails
  // like an absent one (QOR_E_JSON_TYPE), so a wrongly typed answer is
  // reported instead of being read as an empty list.
  HRESULT Array(int line, const QOROmxAny& object, const char* key, QOROmxAny& out, const char* lookupError) const {
    HRESULT rc = object.MapGetValue(QOROmxKeyString(key), out);
    if (rc >= 0 && !out.IsArray()) rc = QOR_E_JSON_TYPE;
    if (rc < 0) _frame.Error(line, lookupError);
    return rc;
  }
  // Reads a value as text.
  HRESULT Text(int line, const QOROmxAny& value, QORUnicodeString& out, const char* readError = kReadError) const {
    const HRESULT rc = value.TryGetString(out);
    if (rc < 0) _frame.Error(line, readError);
    return rc;
  }
  // Looks up a member and reads it as text.
  HRESULT Text(int line, const QOROmxAny& object, const char* key, QORUnicodeString& out, const char* lookupError,
               const char* readError = kReadError) {
    const HRESULT rc = Member(line, object, key, _held, lookupError);
    if (rc < 0) return rc;
    return Text(line, _held, out, readError);
  }

 private:
  const Frame& _frame;
  QOROmxAny _held;
};

}  // namespace QORCfgNav

// Reads of the operation whose walker is the local `walk`, reported with the
// line that reads.
#define QOR_MEMBER(...) walk.Member(__LINE__, __VA_ARGS__)
#define QOR_ARRAY(...) walk.Array(__LINE__, __VA_ARGS__)
#define QOR_READ(...) walk.Text(__LINE__, __VA_ARGS__)
// Stores the result of `read` in `rc` and leaves with it when negative.
#define QOR_TRY(rc, read)                 \
  do {                                    \
    if (((rc) = (read)) < 0) return (rc); \
  } while (0)
