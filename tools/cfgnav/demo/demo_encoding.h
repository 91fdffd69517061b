// The demo server's content codings: what an Accept-Encoding admits, and
// gzip and zlib bodies made and decoded within a limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cfgnav {

// ASCII letters compared without case.
bool EqualsNoCase(std::string_view a, std::string_view b);
// The names a gzip content coding goes by.
bool IsGzipName(std::string_view s);
// Without the spaces and tabs at either end.
std::string_view Trim(std::string_view s);
// Whether an Accept-Encoding value admits gzip: named (or "*" when gzip is
// not named) with a weight above zero.
bool AcceptsGzip(std::string_view header);
// The text gzip-compressed; false when zlib fails.
bool Gzip(const std::string& in, std::string& out);
// Decodes a gzip or zlib ("deflate") body into `out`, never past `limit`:
// 413 when the decoded text would exceed it, 400 when it is not one complete
// compressed stream, 500 when zlib cannot start, 0 on success.
int Inflate(const std::string& in, size_t limit, std::string& out);

}  // namespace cfgnav
