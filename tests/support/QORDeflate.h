// One-shot zlib compression for the tests and the benchmarks that send
// encoded answers (the user links zlib).
#pragma once

#include <zlib.h>

#include <string>

// `text` compressed in one call; windowBits 15 + 16 gives gzip, 15 zlib and
// -15 raw deflate.
inline std::string QORDeflate(const std::string& text, int level, int windowBits) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}
