// Answers the benchmarks serve, built the same way wherever they are used.
#pragma once

#include <cstdint>
#include <string>

// 32 hexadecimal digits, as the server's physical ids look.
inline std::string QORBenchPhysicalId(uint64_t i) {
  static const char kHex[] = "0123456789ABCDEF";
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::string s;
  for (int half = 0; half < 2; ++half) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (int d = 0; d < 16; ++d) s += kHex[(x >> (4 * d)) & 0xF];
  }
  return s;
}

// A product-configuration answer of `n` members.
inline std::string QORBenchMembersAnswer(int n) {
  std::string s = "{\"id\":\"PC1\",\"name\":\"Product configuration\",\"member\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"" + QORBenchPhysicalId(static_cast<uint64_t>(i)) +
         "\",\"type\":\"ProductReference\",\"name\":\"Part " + std::to_string(i) + "\"}";
  }
  return s + "]}";
}
