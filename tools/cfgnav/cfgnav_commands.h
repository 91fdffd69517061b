// The operations as cfgnav runs them: from command arguments to the
// library's inputs, and from its outputs to a result written as it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgnav_output.h"
#include "demo_data.h"

namespace cfgnav {

// A plausible physical id (also used for product-configuration ids): 1 to
// 128 characters, letters, digits, '.', '_', ':' and '-', starting with a
// letter or digit, without "..". No such text can change a request path.
bool IsPlausibleId(std::string_view text);

// "PID" or "PID=COMPILED_FORM", split at the first '='.
struct DomainArg {
  std::string_view pid;
  std::string_view compiledForm;
};
DomainArg SplitDomainArg(std::string_view arg);

// A list of ids (or PID=COMPILED_FORM texts) in one block of text, so that a
// long list costs two allocations and is released at once when the
// operation's inputs are built.
struct IdList {
  std::string text;
  std::vector<std::string_view> ids;

  static IdList Of(const std::vector<std::string>& ids);
  void Release() {
    std::string().swap(text);
    std::vector<std::string_view>().swap(ids);
  }
};

// Receives the result ("rc", "code", then the outputs) while the outputs it
// reads from are alive.
using Emit = std::function<void(const Report&)>;

// Whether standard output goes to standard error while an operation runs
// (the default), so that it holds the results only. The switch is a dup2 of
// the process's descriptor: calls on several threads at once turn it off
// (they are of operations that write nothing there).
void SetStdoutAside(bool on);

// Each runs one operation, hands its result to `emit` and returns the result
// code. A flag that the operation did not write is shown as null.
int32_t RunIsUnique(const std::string& pid, const Emit& emit);
int32_t RunHasRevisions(const std::string& pid, const Emit& emit);
int32_t RunDictionaries(const std::string& pid, const Emit& emit);
// The list ones release their list once the operation's inputs are built.
int32_t RunInfo(IdList& pids, bool listForm, const Emit& emit);
int32_t RunFrozen(IdList& pids, const Emit& emit);
int32_t RunDomains(IdList& args, const Emit& emit);
int32_t RunMembers(const std::string& configurationId, const Emit& emit);

// Puts the dictionaries' names and marketing names into the platform's
// attribute store, so that the information query shows them.
void FillAttributeStore(const DataSet& data);

// Whether large structures are released before the process ends. A one-shot
// run leaves them to the operating system; builds under a sanitizer release
// them, so that its leak check still sees every real leak.
#if defined(__has_feature) && !defined(CFGNAV_RELEASE_AT_EXIT)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define CFGNAV_RELEASE_AT_EXIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(CFGNAV_RELEASE_AT_EXIT)
#define CFGNAV_RELEASE_AT_EXIT 1
#endif
#ifdef CFGNAV_RELEASE_AT_EXIT
constexpr bool kReleaseAtExit = true;
#else
constexpr bool kReleaseAtExit = false;
#endif

// A value on the heap that is released at scope end only when
// kReleaseAtExit; otherwise it stays until the process ends.
template <class T>
class Kept {
 public:
  Kept() : _value(new T()) {}
  ~Kept() {
    if (kReleaseAtExit) delete _value;
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  T& operator*() const { return *_value; }
  T* operator->() const { return _value; }

 private:
  T* _value;
};

}  // namespace cfgnav
