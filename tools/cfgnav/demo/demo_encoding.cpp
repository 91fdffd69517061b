#include "demo_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace cfgnav {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The names a gzip content coding goes by.
bool IsGzipName(std::string_view s) { return EqualsNoCase(s, "gzip") || EqualsNoCase(s, "x-gzip"); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding value admits gzip: named (or "*" when gzip is
// not named) with a weight above zero.
bool AcceptsGzip(std::string_view header) {
  std::optional<bool> named, any;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    bool weighted = true;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          // A weight is 0 only when all its digits are zeros ("0", "0.000").
          const std::string_view q = Trim(param.substr(2));
          weighted = q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
    }
    if (IsGzipName(coding)) named = named.value_or(false) || weighted;
    if (coding == "*") any = any.value_or(false) || weighted;
  }
  return named ? *named : any.value_or(false);
}

// The text gzip-compressed; fast rather than small, since the answers travel
// over loopback.
bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Decodes a gzip or zlib ("deflate") body into `out`, never past `limit`:
// 413 when the decoded text would exceed it, 400 when it is not one complete
// compressed stream, 0 on success.
int Inflate(const std::string& in, size_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return 500;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  std::array<char, 64 << 10> piece;
  int rc = Z_OK;
  int status = 0;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = piece.size() - zs.avail_out;
    if (out.size() + produced > limit) {
      status = 413;
      break;
    }
    out.append(piece.data(), produced);
  }
  if (!status && (rc != Z_STREAM_END || zs.avail_in != 0)) status = 400;
  inflateEnd(&zs);
  return status;
}

}  // namespace cfgnav
