// The operations as cfgnav runs them: from command arguments to the
// library's inputs, and from its outputs to a result object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfgnav_output.h"
#include "demo_data.h"

namespace cfgnav {

// A plausible physical id (also used for product-configuration ids): 1 to
// 128 characters, letters, digits, '.', '_', ':' and '-', starting with a
// letter or digit, without "..". No such text can change a request path.
bool IsPlausibleId(const std::string& text);

// "PID" or "PID=COMPILED_FORM", split at the first '='.
struct DomainArg {
  std::string pid;
  std::string compiledForm;
};
DomainArg SplitDomainArg(const std::string& arg);

// Each runs one operation and returns its result object ("rc", "code", then
// the outputs); `rc` receives the result code. A flag that the operation did
// not write is shown as null.
Out RunIsUnique(const std::string& pid, int32_t& rc);
Out RunHasRevisions(const std::string& pid, int32_t& rc);
Out RunDictionaries(const std::string& pid, int32_t& rc);
Out RunInfo(const std::vector<std::string>& pids, bool listForm, int32_t& rc);
Out RunFrozen(const std::vector<std::string>& pids, int32_t& rc);
Out RunDomains(const std::vector<DomainArg>& args, int32_t& rc);
Out RunMembers(const std::string& configurationId, int32_t& rc);

// Puts the dictionaries' names and marketing names into the platform's
// attribute store, so that the information query shows them.
void FillAttributeStore(const DataSet& data);

}  // namespace cfgnav
