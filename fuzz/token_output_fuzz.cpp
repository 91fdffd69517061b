// Feeds arbitrary bytes to cfgnav's reading of a --token-command's output.
// A value must be a non-empty prefix of the output without control
// characters or trailing blanks; a refusal must quote nothing of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgnav_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > cfgnav::kMaxTokenOutput) return 0;
  const std::string output(reinterpret_cast<const char*>(data), size);
  std::string value = "unchanged";
  const std::string problem = cfgnav::TokenOfOutput(output, value);
  if (!problem.empty()) {
    // Fixed words only, the value left as it was.
    if (problem.rfind("the token command ", 0) != 0 || problem.size() > 80 || value != "unchanged") std::abort();
    return 0;
  }
  if (value.empty() || output.compare(0, value.size(), value) != 0) std::abort();
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();
  }
  if (value.back() == ' ') std::abort();
  return 0;
}
