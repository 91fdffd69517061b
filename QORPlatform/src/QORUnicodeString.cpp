#include "QORUnicodeString.h"

int QORUnicodeString::SearchSubString(const QORUnicodeString& text, int from, int /*mode*/) const {
  if (from < 0) from = 0;
  size_t pos = _text.find(text._text, static_cast<size_t>(from));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int QORUnicodeString::ReplaceAll(const QORUnicodeString& what, const QORUnicodeString& with) {
  if (what._text.empty()) return 0;
  std::string out;
  out.reserve(_text.size());
  int count = 0;
  size_t start = 0;
  for (size_t pos; (pos = _text.find(what._text, start)) != std::string::npos; start = pos + what._text.size()) {
    out.append(_text, start, pos - start);
    out += with._text;
    ++count;
  }
  if (count == 0) return 0;
  out.append(_text, start, std::string::npos);
  _text.swap(out);
  return count;
}

void QORUnicodeString::ToLower() {
  for (char& c : _text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

int QORUnicodeString::GetLengthInChar() const {
  int n = 0;
  for (unsigned char c : _text) {
    if ((c & 0xC0) != 0x80) ++n;  // count lead bytes only
  }
  return n;
}
