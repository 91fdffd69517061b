// Feeds arbitrary bytes to cfgnav's id-list reader. The first byte chooses
// the form (plain ids or PID=COMPILED_FORM) and the size of the pieces the
// rest arrives in; the result must not depend on the pieces, and every id
// accepted must be a short, plausible one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cfgnav_commands.h"
#include "cfgnav_ids.h"

namespace {

// The ids joined by '\n', or the error prefixed with a NUL byte.
std::string Read(std::string_view input, size_t piece, bool compiledForm) {
  cfgnav::IdList list;
  cfgnav::IdReader reader(list, compiledForm);
  bool ok = true;
  for (size_t at = 0; ok && at < input.size(); at += piece) ok = reader.Add(input.substr(at, piece));
  if (ok) ok = reader.Finish();
  if (!ok) return std::string(1, '\0') + reader.Error();
  for (std::string_view id : list.ids) {
    const std::string_view pid = compiledForm ? cfgnav::SplitDomainArg(id).pid : id;
    if (id.size() > cfgnav::kMaxIdLine || !cfgnav::IsPlausibleId(pid)) std::abort();
  }
  return list.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool compiledForm = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (Read(input, piece, compiledForm) != Read(input, input.size() + 1, compiledForm)) std::abort();
  return 0;
}
