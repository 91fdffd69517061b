// The platform string: its text is the same whether it lives inline or in a
// std::string, across every change and every copy or move between the two.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "QORUnicodeString.h"

namespace {

constexpr size_t kInline = QORUnicodeString::kInline;

void ExpectText(const QORUnicodeString& s, const std::string& expected, const std::string& what) {
  ASSERT_EQ(s.View(), expected) << what;
  ASSERT_EQ(s.Size(), expected.size()) << what;
  ASSERT_EQ(s.IsEmpty(), expected.empty()) << what;
  // The character text ends with a NUL right after the text.
  ASSERT_EQ(std::memcmp(s.ConvertToChar(), expected.data(), expected.size()), 0) << what;
  ASSERT_EQ(s.ConvertToChar()[expected.size()], '\0') << what;
  ASSERT_EQ(std::hash<QORUnicodeString>()(s), std::hash<std::string>()(expected)) << what;
}

// Random changes around the inline limit, checked against std::string after
// each step; copies and moves go both ways between inline and heap texts.
TEST(PlatformString, MatchesStdStringAcrossTheInlineLimit) {
  std::mt19937 random(7);
  auto text = [&](size_t n) {
    std::string t(n, 'a');
    for (char& c : t) c = "aBc\0-Z"[random() % 6];
    return t;
  };
  auto length = [&]() -> size_t {
    const size_t near[] = {0, 1, kInline - 1, kInline, kInline + 1, 2 * kInline, 100};
    return near[random() % 7];
  };
  QORUnicodeString s, other;
  std::string model, otherModel;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(random() % 12);
    const std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
    switch (op) {
      case 0: {
        const std::string t = text(length());
        s = QORUnicodeString(t.data(), t.size());
        model = t;
        break;
      }
      case 1: {
        const std::string t = text(random() % 12);
        s.Append(QORUnicodeString(t.data(), t.size()));
        model += t;
        break;
      }
      case 2:
        s.Append(s);  // its own text
        model += model;
        break;
      case 3: {
        const std::string t = text(length());
        s.Assign(t);
        model = t;
        break;
      }
      case 4:
        s.Std() += "xy";
        model += "xy";
        break;
      case 5:
        s.Clear();
        model.clear();
        break;
      case 6:
        other = s;
        otherModel = model;
        break;
      case 7:
        s = std::move(other);
        model = otherModel;
        other = QORUnicodeString(text(length()));
        otherModel = std::string(other.View());
        break;
      case 8: {
        QORUnicodeString moved(std::move(s));
        s = moved;
        break;
      }
      case 9:
        s.ReplaceAll("a", "-=");
        for (size_t at = 0; (at = model.find('a', at)) != std::string::npos; at += 2) model.replace(at, 1, "-=");
        break;
      case 10:
        s.ToLower();
        for (char& c : model)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        break;
      case 11:
        s = QORUnicodeString(std::string(model.size() > 300 ? 0 : model.size(), 'q'));
        model.assign(model.size() > 300 ? 0 : model.size(), 'q');
        break;
    }
    ExpectText(s, model, what);
    ExpectText(other, otherModel, what + " (other)");
  }
}

TEST(PlatformString, ComparesAndSearchesByText) {
  const std::string longText(kInline + 5, 'k');
  QORUnicodeString inlineText(longText.substr(0, kInline));
  QORUnicodeString heapText(longText);
  heapText.Std().resize(kInline);  // same text, held in a std::string
  EXPECT_TRUE(inlineText == heapText);
  EXPECT_EQ(inlineText.Compare(heapText), 2);
  EXPECT_FALSE(inlineText < heapText || heapText < inlineText);
  EXPECT_EQ(QORUnicodeString("ab\xC3\xA9"
                             "c")
                .GetLengthInChar(),
            4);
  EXPECT_EQ(QORUnicodeString("abcabc").SearchSubString("ca", 0), 2);
  EXPECT_EQ(QORUnicodeString("abcabc").SearchSubString("ab", 1), 3);
  EXPECT_EQ(QORUnicodeString("abc").SearchSubString("x"), -1);
  EXPECT_EQ(QORUnicodeString(std::string("a\0b", 3)).Size(), 3u);
}

// A text held in a std::string keeps its room when it is replaced by a short
// one, so a reused output takes no new allocation.
TEST(PlatformString, HeldStdStringKeepsItsRoom) {
  QORUnicodeString s;
  s.Std().reserve(1000);
  const char* room = s.Std().data();
  s.Assign("short");
  EXPECT_EQ(s.View(), "short");
  EXPECT_EQ(s.Std().data(), room);
  EXPECT_GE(s.Capacity(), 1000u);
  s = QORUnicodeString("other");
  EXPECT_EQ(s.Std().data(), room);
}

}  // namespace
