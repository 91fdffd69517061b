#include "QORUnicodeString.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

int QORUnicodeString::SearchSubString(const QORUnicodeString& text, int from, int /*mode*/) const {
  if (from < 0) from = 0;
  size_t pos = View().find(text.View(), static_cast<size_t>(from));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int QORUnicodeString::ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with) {
  const std::string_view text = View(), from = what.View(), to = with.View();
  if (from.empty()) return 0;
  std::string out;
  out.reserve(text.size());
  int count = 0;
  size_t start = 0;
  for (size_t pos; (pos = text.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(text, start, pos - start);
    out.append(to.data(), to.size());
    ++count;
  }
  if (count == 0) return 0;
  out.append(text.substr(start));
  *this = QORUnicodeString(std::move(out));
  return count;
}

void QORUnicodeString::ToLower() {
  char* p = _size == kHeap ? &_heap[0] : _buf;
  const size_t n = Size();
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
}

int QORUnicodeString::GetLengthInChar() const {
  // Counts the bytes that begin a character (all but 10xxxxxx), eight at a time.
  const std::string_view text = View();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t continuation = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A continuation byte has bit 7 set and bit 6 clear.
    uint64_t cont = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
    continuation += static_cast<size_t>((cont * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
  return static_cast<int>(n - continuation);
}

bool QORUtf8::IsValid(const char* data, size_t len) { return len == 0 || simdjson::validate_utf8(data, len); }

namespace {
// True when `len` bytes at `p` begin a valid sequence that the text cuts
// short: completed with continuation bytes, they would be valid.
bool TruncatedSequence(const char* p, size_t len) {
  char buf[4];
  for (size_t total = len + 1; total <= 4; ++total) {
    std::memcpy(buf, p, len);
    std::memset(buf + len, '\x80', total - len);
    if (QORUtf8::IsValid(buf, total)) return true;
  }
  return false;
}
}  // namespace

std::string QORUtf8::Repaired(std::string_view text) {
  if (IsValid(text)) return std::string(text);
  // Each maximal part of a sequence that is not valid becomes one U+FFFD (the
  // usual practice): a sequence cut short counts once, a byte that starts no
  // sequence once.
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const size_t left = text.size() - i;
    size_t len = 0;
    for (size_t l = 2; l <= 4 && l <= left; ++l) {
      if (IsValid(text.data() + i, l)) {
        len = l;
        break;
      }
    }
    if (len != 0) {
      out.append(text.data() + i, len);
      i += len;
      continue;
    }
    size_t bad = 1;
    for (size_t l = left < 3 ? left : 3; l >= 2; --l) {
      if (TruncatedSequence(text.data() + i, l)) {
        bad = l;
        break;
      }
    }
    out.append("\xEF\xBF\xBD", 3);
    i += bad;
  }
  return out;
}
