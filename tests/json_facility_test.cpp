// The JSON facility: writer escaping and order, the value tree, the parser's
// acceptance and the stream reader.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QOROmxJson.h"

namespace {

// Parses `text`, expecting success.
QOROmxAny Parse(const std::string& text) {
  QORUnicodeString s(text);
  QOROmxAny root;
  HRESULT hr = QOROmxJson().parse(QOROmxUTF8String(s), root);
  EXPECT_EQ(hr, S_OK) << text.substr(0, 200);
  return root;
}

HRESULT ParseResult(const std::string& text) {
  QORUnicodeString s(text);
  QOROmxAny root;
  return QOROmxJson().parse(QOROmxUTF8String(s), root);
}

QORUnicodeString Text(const QOROmxAny& v) {
  QORUnicodeString out;
  EXPECT_EQ(v.TryGetString(out), S_OK);
  return out;
}

QOROmxAny Member(const QOROmxAny& v, const char* key) {
  QOROmxAny out;
  EXPECT_EQ(v.MapGetValue(QOROmxKeyString(key), out), S_OK) << key;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Printable form of a byte string for failure messages.
std::string Hex(const std::string& s) {
  std::ostringstream out;
  for (unsigned char c : s) out << std::hex << static_cast<int>(c) << ' ';
  return out.str();
}

const char kFFFD[] = "\xEF\xBF\xBD";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser acceptance

TEST(JsonParse, AcceptsAndRejectsTheConformanceSuite) {
  const std::string dir = QOR_TESTDATA_DIR "/JSONTestSuite/test_parsing";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());

  int accepted = 0, rejected = 0;
  std::vector<std::string> wrong;
  for (const std::string& name : names) {
    const char kind = name[0];
    if (name.size() < 2 || name[1] != '_' || (kind != 'y' && kind != 'n' && kind != 'i')) continue;
    const HRESULT hr = ParseResult(ReadFile(dir + "/" + name));  // i_ files: only must not crash
    if (kind == 'y') {
      ++accepted;
      if (hr != S_OK) wrong.push_back(name);
    } else if (kind == 'n') {
      ++rejected;
      if (hr != QOR_E_JSON_PARSE) wrong.push_back(name);
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
  std::string list;
  for (const auto& n : wrong) list += n + "\n";
  EXPECT_TRUE(wrong.empty()) << "misjudged files:\n" << list;
}

TEST(JsonParse, RejectsEmptyBadAndTooDeepText) {
  for (const std::string& text :
       {std::string(), std::string("  \n"), std::string("{\"a\":"), std::string("[1,]"), std::string("\"\xff\""),
        std::string(100000, '['), Repeat("[", 1025) + Repeat("]", 1025), Repeat("{\"a\":", 100000)}) {
    EXPECT_EQ(ParseResult(text), QOR_E_JSON_PARSE) << text.substr(0, 40);
  }
  EXPECT_EQ(ParseResult(Repeat("[", 1024) + Repeat("]", 1024)), S_OK);
}

TEST(JsonParse, FailureLeavesTheOutputUnchanged) {
  QORUnicodeString good("{\"k\":\"v\"}"), bad("{\"k\":");
  QOROmxAny out;
  ASSERT_EQ(QOROmxJson().parse(QOROmxUTF8String(good), out), S_OK);
  EXPECT_EQ(QOROmxJson().parse(QOROmxUTF8String(bad), out), QOR_E_JSON_PARSE);
  ASSERT_TRUE(out.IsObject());
  EXPECT_EQ(Text(Member(out, "k")), "v");
}

// The parser reads in place when the string has spare capacity for its
// padding and copies otherwise; both must read exactly the text.
TEST(JsonParse, ReadsTextWithAndWithoutSpareCapacity) {
  for (size_t spare : {size_t(0), size_t(1), size_t(200)}) {
    for (const char* text : {"{\"k\":123}", "[true]", "17", "\"abc\""}) {
      QORUnicodeString s;
      s.Reserve(std::string(text).size() + spare);
      s += text;
      QOROmxAny root;
      ASSERT_EQ(QOROmxJson().parse(QOROmxUTF8String(s), root), S_OK) << text << " spare " << spare;
      EXPECT_FALSE(root.IsEmpty());
    }
  }
  // Bytes left in the spare capacity are not part of the text.
  QORUnicodeString s("[1,2]" + std::string(200, 'x'));
  s.Std().resize(5);
  QOROmxAny root;
  ASSERT_EQ(QOROmxJson().parse(QOROmxUTF8String(s), root), S_OK);
  EXPECT_EQ(root.Size(), 2);
}

// Each document belongs to its value tree: later parses on the same thread,
// the end of the parser object and changes to the input leave it intact.
// With the parser's memory not kept, each document still stands on its own:
// trees made before and after stay readable, and released documents are not
// handed to the next parse.
TEST(JsonParse, TreesOutliveTheParserWhenItsMemoryIsNotKept) {
  const QOROmxAny before = Parse("{\"a\":[\"one\",\"two\"]}");
  QOROmxJson::KeepParserMemory(false);
  const QOROmxAny during = Parse("{\"b\":\"three\"}");
  for (int i = 0; i < 20; ++i) Parse("[\"" + std::string(5000 + i, 'z') + "\"]");
  {
    QORUnicodeString text("{\"c\":");
    QOROmxAny root;
    EXPECT_EQ(QOROmxJson().parse(QOROmxUTF8String(text), root), QOR_E_JSON_PARSE);
  }
  QOROmxJson::KeepParserMemory(true);
  const QOROmxAny after = Parse("{\"d\":\"four\"}");
  EXPECT_EQ(Text(Member(before, "a")[2]), "two");
  EXPECT_EQ(Text(Member(during, "b")), "three");
  EXPECT_EQ(Text(Member(after, "d")), "four");
}

// A value read from a tree stays readable while the tree's root (or a copy
// of it) lives, whatever becomes of the parser, the source text and the
// root's other copies.
TEST(JsonParse, ValueOutlivesParserSourceAndLaterParses) {
  QOROmxAny kept, rootCopy;
  {
    QORUnicodeString text("{\"list\":[\"first\",\"second\",{\"deep\":\"x\"}]}");
    QOROmxAny root;
    {
      QOROmxJson json;
      ASSERT_EQ(json.parse(QOROmxUTF8String(text), root), S_OK);
    }
    kept = Member(root, "list");
    rootCopy = root;
    text.Std().assign(text.Std().size(), '?');
  }
  for (int i = 0; i < 50; ++i) Parse("[\"" + std::string(1000 + i, 'z') + "\",\"other\",3]");
  ASSERT_EQ(kept.Size(), 3);
  EXPECT_EQ(Text(kept[1]), "first");
  EXPECT_EQ(Text(kept[2]), "second");
  EXPECT_EQ(Text(Member(kept[3], "deep")), "x");
}

TEST(JsonParse, ThreadsParseAndReadSharedValues) {
  const QOROmxAny shared = Parse("[" + Repeat("\"v\",", 999) + "\"v\"]");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        QORUnicodeString text("{\"t\":" + std::to_string(t) + ",\"r\":" + std::to_string(round) + "}");
        QOROmxAny root, v;
        QORUnicodeString s;
        if (QOROmxJson().parse(QOROmxUTF8String(text), root) != S_OK) return;
        if (root.MapGetValue(QOROmxKeyString("t"), v) != S_OK || v.TryGetString(s) != S_OK) return;
        if (s != std::to_string(t)) return;
        QOROmxAny copy = shared;  // races with other threads building the index
        if (copy[1000].TryGetString(s) != S_OK || s != "v" || shared.Size() != 1000) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
}

// ---------------------------------------------------------------------------
// Writer

struct AwkwardString {
  const char* what;
  std::string in;
  std::string out;  // as read back
};

std::vector<AwkwardString> AwkwardStrings() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return {
      {"empty", "", ""},
      {"quotes and backslashes", "say \"hi\" \\ \\\" \\\\ /", "say \"hi\" \\ \\\" \\\\ /"},
      {"every control char", controls + "x", controls + "x"},
      {"DEL",
       "a\x7f"
       "b",
       "a\x7f"
       "b"},
      {"non-ASCII", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
  };
}

// Texts that are not UTF-8, and what the platform's repair makes of them.
std::vector<AwkwardString> InvalidUtf8() {
  const std::string r = kFFFD;
  return {
      {"lone bytes",
       "\xff"
       "a\x80"
       "b\xfe",
       r + "a" + r + "b" + r},
      {"truncated at end", "a\xC3", "a" + r},
      {"truncated 3-byte then ASCII",
       "\xE4\xB8"
       "A",
       r + "A"},
      {"truncated 4-byte", "\xF0\x9F\x98", r},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid between valid", "\xC3\xA9\xC3\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
  };
}

TEST(Utf8, RepairReplacesEachBadByteAndKeepsValidText) {
  for (const AwkwardString& c : InvalidUtf8()) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(QORUtf8::IsValid(c.in));
    EXPECT_EQ(QORUtf8::Repaired(c.in), c.out);
    EXPECT_TRUE(QORUtf8::IsValid(c.out));
  }
  for (const AwkwardString& c : AwkwardStrings()) {
    EXPECT_TRUE(QORUtf8::IsValid(c.in)) << c.what;
    EXPECT_EQ(QORUtf8::Repaired(c.in), c.in) << c.what;
  }
}

// A text that is not UTF-8 is refused, not sent altered, and whatever is
// built from the refusing array or object carries the failure.
TEST(JsonWriter, RefusesTextsThatAreNotUtf8) {
  for (const AwkwardString& c : InvalidUtf8()) {
    SCOPED_TRACE(c.what);
    const QORUnicodeString bad(c.in);
    QOROmxJsonObject object;
    ASSERT_EQ(object.PutString(QOROmxKeyString("ok"), "1"), S_OK);
    EXPECT_EQ(object.PutString(QOROmxKeyString("id"), bad), E_INVALIDARG);
    EXPECT_EQ(object.PutString(QOROmxKeyString(c.in.c_str()), "x"), E_INVALIDARG);
    EXPECT_EQ(object.PutBoolean(QOROmxKeyString(c.in.c_str()), true), E_INVALIDARG);
    EXPECT_EQ(object.Status(), E_INVALIDARG);
    EXPECT_EQ(object.ToString(), "{\"ok\":\"1\"}");

    QOROmxJsonArray array;
    ASSERT_EQ(array.PutString("P1"), S_OK);
    EXPECT_EQ(array.PutString(bad), E_INVALIDARG);
    EXPECT_EQ(array.Size(), 1);
    EXPECT_EQ(array.Status(), E_INVALIDARG);
    QOROmxJsonObject holder;
    EXPECT_EQ(holder.PutJsonArray(QOROmxKeyString("resources"), array), E_INVALIDARG);
    EXPECT_EQ(holder.Status(), E_INVALIDARG);

    QOROmxJsonArray objects;
    EXPECT_EQ(objects.PutObject(object), E_INVALIDARG);
    EXPECT_EQ(objects.Status(), E_INVALIDARG);
    EXPECT_EQ(objects.Size(), 0);
  }
  QOROmxJsonObject fine;
  EXPECT_EQ(fine.PutString(QOROmxKeyString("k"), "\xC3\xA9"), S_OK);
  EXPECT_EQ(fine.Status(), S_OK);
}

TEST(JsonWriter, StringsRoundTripThroughObjectAndArray) {
  QOROmxJsonObject object;
  QOROmxJsonArray array;
  const auto cases = AwkwardStrings();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(object.PutString(QOROmxKeyString(key.c_str()), QORUnicodeString(cases[i].in)), S_OK);
    ASSERT_EQ(array.PutString(QORUnicodeString(cases[i].in)), S_OK);
  }
  EXPECT_EQ(array.Size(), static_cast<int>(cases.size()));
  const QOROmxAny o = Parse(object.ToString().Std());
  const QOROmxAny a = Parse(array.ToString().Std());
  ASSERT_EQ(a.Size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Text(Member(o, key.c_str())).Std(), cases[i].out) << cases[i].what << ": " << Hex(cases[i].in);
    EXPECT_EQ(Text(a[static_cast<int>(i) + 1]).Std(), cases[i].out) << cases[i].what;
  }
}

// Texts are scanned in blocks of sixteen bytes (the last one overlapping the
// one before), in two overlapping words when shorter, byte by byte when
// shorter still: a special byte is found wherever it falls, for every such
// length, in a value and in a key.
TEST(JsonWriter, SpecialBytesAreFoundAtEveryOffset) {
  const std::pair<const char*, std::string> specials[] = {
      {"NUL", std::string(1, '\0')}, {"unit separator", "\x1f"}, {"quote", "\""}, {"backslash", "\\"}, {"DEL", "\x7f"},
      {"two-byte", "\xC3\xA9"},      {"bad byte", "\xff"}};
  for (const size_t fill : {0, 4, 6, 7, 8, 14, 15, 16, 17, 30, 31, 32, 33, 47}) {
    for (const auto& [what, special] : specials) {
      for (size_t at = 0; at <= fill; ++at) {
        const std::string text = std::string(at, 'a') + special + std::string(fill - at, 'b');
        SCOPED_TRACE(std::string(what) + " at " + std::to_string(at) + " of " + std::to_string(text.size()));
        QOROmxJsonObject object;
        QOROmxJsonArray array;
        const HRESULT put = object.PutString(QOROmxKeyString(text.c_str()), QORUnicodeString(text));
        const bool valid = special != "\xff";
        ASSERT_EQ(put, valid ? S_OK : E_INVALIDARG);
        ASSERT_EQ(array.PutString(QORUnicodeString(text)), valid ? S_OK : E_INVALIDARG);
        if (!valid) continue;
        const QOROmxAny o = Parse(object.ToString().Std());
        const QOROmxAny a = Parse(array.ToString().Std());
        EXPECT_EQ(Text(Member(o, text.c_str())).Std(), text);
        EXPECT_EQ(Text(a[1]).Std(), text);
      }
    }
  }
}

// A key remembers its check: put again, in this object or another, by every
// kind of put, and copied, it is written (or refused) as the first time.
TEST(JsonWriter, KeysPutManyTimesKeepTheirCheck) {
  const struct {
    const char* name;
    const char* written;  // null: refused
  } cases[] = {
      {"plain", "\"plain\""}, {"q\"uote\n", "\"q\\\"uote\\n\""}, {"\xC3\xA9", "\"\xC3\xA9\""}, {"bad\xff", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QOROmxKeyString key(c.name);
    QOROmxJsonArray list;
    list.PutString("x");
    for (int round = 0; round < 2; ++round) {
      const QOROmxKeyString copy = key;
      QOROmxJsonObject object;
      const HRESULT expected = c.written ? S_OK : E_INVALIDARG;
      EXPECT_EQ(object.PutString(key, "v"), expected);
      EXPECT_EQ(object.PutBoolean(copy, true), expected);
      EXPECT_EQ(object.PutJsonArray(key, list), expected);
      const std::string k = c.written ? c.written : "";
      EXPECT_EQ(object.ToString().Std(), c.written ? "{" + k + ":\"v\"," + k + ":true," + k + ":[\"x\"]}" : "{}");
    }
  }
}

// Room made ahead changes nothing that is written; room that cannot be had
// is reported and leaves the array as it was.
TEST(JsonWriter, ArrayRoomMadeAheadKeepsTheText) {
  QOROmxJsonArray list;
  EXPECT_EQ(list.Reserve(1000), S_OK);
  list.PutString("a");
  EXPECT_EQ(list.Reserve(std::numeric_limits<size_t>::max()), E_OUTOFMEMORY);
  list.PutString("b");
  EXPECT_EQ(list.TextSize(), std::string(R"("a","b")").size());
  EXPECT_EQ(list.ToString(), R"(["a","b"])");
  EXPECT_EQ(list.Status(), S_OK);
}

// The same for arrays large enough to be put without a copy: an object keeps
// the elements as they were, whatever later happens to the array, its copies
// and the objects and arrays the object is put into.
TEST(JsonWriter, LargeArraysAreKeptAsTheyAreAtPutTime) {
  const std::string big(70000, 'x');
  QOROmxJsonArray list;
  list.PutString(QORUnicodeString(big));
  QOROmxJsonObject object;
  object.PutString(QOROmxKeyString("before"), "1");
  object.PutJsonArray(QOROmxKeyString("list"), list);
  object.PutJsonArray(QOROmxKeyString("again"), list);
  object.PutString(QOROmxKeyString("after"), "2");
  QOROmxJsonArray copy = list;
  list.PutString("late");  // in neither the object nor the copy
  copy.PutString("copy");  // in the copy only
  QOROmxJsonArray outer;
  outer.PutObject(object);
  object.PutBoolean(QOROmxKeyString("late"), true);  // not in `outer`

  const std::string listed = "[\"" + big + "\"]";
  const std::string members = "\"before\":\"1\",\"list\":" + listed + ",\"again\":" + listed + ",\"after\":\"2\"";
  EXPECT_EQ(object.ToString().Std(), "{" + members + ",\"late\":true}");
  EXPECT_EQ(outer.ToString().Std(), "[{" + members + "}]");
  EXPECT_EQ(list.ToString().Std(), "[\"" + big + "\",\"late\"]");
  EXPECT_EQ(copy.ToString().Std(), "[\"" + big + "\",\"copy\"]");
  EXPECT_EQ(list.Size(), 2);
}

// Taking the text gives what ToString gives and empties the object; a large
// array still held elsewhere is left as it was.
TEST(JsonWriter, TakenTextIsTheObjectsText) {
  const std::string big(70000, 'x');
  for (const bool large : {false, true}) {
    for (const bool arrayKept : {false, true}) {
      SCOPED_TRACE(std::string(large ? "large" : "small") + (arrayKept ? ", array kept" : ""));
      auto list = std::make_unique<QOROmxJsonArray>();
      list->PutString(QORUnicodeString(large ? big : "p"));
      QOROmxJsonObject object;
      object.PutString(QOROmxKeyString("version"), "2.0");
      object.PutJsonArray(QOROmxKeyString("list"), *list);
      object.PutBoolean(QOROmxKeyString("after"), true);
      const std::string expected = object.ToString().Std();
      if (!arrayKept) list.reset();
      EXPECT_EQ(object.TakeString().Std(), expected);
      EXPECT_EQ(object.ToString(), "{}");
      if (arrayKept) {
        EXPECT_EQ(list->ToString().Std(), "[\"" + (large ? big : "p") + "\"]");
      }
    }
  }
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
  const auto cases = AwkwardStrings();
  for (const auto& c : cases) {
    if (c.in.find('\0') != std::string::npos) continue;  // a key is a C string
    QOROmxJsonObject object;
    ASSERT_EQ(object.PutString(QOROmxKeyString(c.in.c_str()), "v"), S_OK);
    const QOROmxAny o = Parse(object.ToString().Std());
    EXPECT_EQ(Text(Member(o, c.out.c_str())), "v") << c.what;
  }
}

TEST(JsonWriter, KeepsOrderAndCopiesValuesAsTheyAreAtPutTime) {
  QOROmxJsonObject inner;
  inner.PutString(QOROmxKeyString("k"), "v");
  QOROmxJsonArray list;
  list.PutString("x");
  list.PutObject(inner);
  inner.PutBoolean(QOROmxKeyString("late"), true);  // not in the list

  QOROmxJsonObject object;
  object.PutString(QOROmxKeyString("version"), "1");
  object.PutBoolean(QOROmxKeyString("b"), true);
  object.PutBoolean(QOROmxKeyString("a"), false);
  object.PutJsonArray(QOROmxKeyString("list"), list);
  list.PutString("late");  // not in the object
  object.PutJsonArray(QOROmxKeyString("empty"), QOROmxJsonArray());

  EXPECT_EQ(object.ToString(), R"({"version":"1","b":true,"a":false,"list":["x",{"k":"v"}],"empty":[]})");
  EXPECT_EQ(list.ToString(), R"(["x",{"k":"v"},"late"])");
  EXPECT_EQ(list.Size(), 3);
  EXPECT_EQ(QOROmxJsonObject().ToString(), "{}");
  EXPECT_EQ(QOROmxJsonArray().ToString(), "[]");
}

// Texts that need no escape are written in one piece, the others through the
// escaping writer: in any order of the two, the commas, quotes and braces
// between them come out exactly once.
TEST(JsonWriter, PlainAndEscapedPutsJoinExactly) {
  struct Put {
    const char* key;
    const char* value;
  };
  const struct {
    const char* what;
    std::vector<Put> puts;
    const char* object;  // the object of the puts
    const char* array;   // the values put into an array, then the object
  } cases[] = {
      {"plain only", {{"a", "1"}, {"b", "2"}}, R"({"a":"1","b":"2"})", R"(["1","2",{"a":"1","b":"2"}])"},
      {"escaped then plain",
       {{"q\"", "\n"}, {"b", "2"}},
       R"({"q\"":"\n","b":"2"})",
       R"(["\n","2",{"q\"":"\n","b":"2"}])"},
      {"plain then escaped value",
       {{"a", "1"}, {"b", "t\\"}},
       R"({"a":"1","b":"t\\"})",
       R"(["1","t\\",{"a":"1","b":"t\\"}])"},
      {"escaped key, plain value, then plain",
       {{"k\t", "v"}, {"c", ""}},
       R"({"k\t":"v","c":""})",
       R"(["v","",{"k\t":"v","c":""}])"},
      {"empty texts", {{"", ""}, {"", "x"}}, R"({"":"","":"x"})", R"(["","x",{"":"","":"x"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QOROmxJsonObject object;
    QOROmxJsonArray array;
    for (const Put& put : c.puts) {
      ASSERT_EQ(object.PutString(QOROmxKeyString(put.key), QORUnicodeString(put.value)), S_OK);
      ASSERT_EQ(array.PutString(QORUnicodeString(put.value)), S_OK);
    }
    ASSERT_EQ(array.PutObject(object), S_OK);
    EXPECT_EQ(object.ToString().Std(), c.object);
    EXPECT_EQ(array.ToString().Std(), c.array);
    EXPECT_EQ(array.Size(), static_cast<int>(c.puts.size()) + 1);
  }
}

// ---------------------------------------------------------------------------
// Value tree

TEST(JsonValue, TryGetStringByType) {
  const QOROmxAny root =
      Parse(R"({"s":"text","i":12,"n":-7,"d":1.5,"e":1e300,"u":18446744073709551615,"t":true,"f":false,)"
            R"("z":null,"a":[1],"o":{}})");
  struct Case {
    const char* key;
    HRESULT hr;
    const char* text;
  };
  const Case cases[] = {
      {"s", S_OK, "text"},
      {"i", S_OK, "12"},
      {"n", S_OK, "-7"},
      {"d", S_OK, "1.5"},
      {"e", S_OK, "1e+300"},
      {"u", S_OK, "18446744073709551615"},
      {"t", S_OK, "true"},
      {"f", S_OK, "false"},
      {"z", QOR_E_JSON_TYPE, "kept"},
      {"a", QOR_E_JSON_TYPE, "kept"},
      {"o", QOR_E_JSON_TYPE, "kept"},
  };
  for (const Case& c : cases) {
    QORUnicodeString out("kept");
    EXPECT_EQ(Member(root, c.key).TryGetString(out), c.hr) << c.key;
    EXPECT_EQ(out, c.text) << c.key;
  }
  QORUnicodeString out("kept");
  EXPECT_EQ(QOROmxAny().TryGetString(out), QOR_E_JSON_TYPE);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(Text(Parse("\"a\\u0000b\"")).Std(), std::string("a\0b", 3));
}

TEST(JsonValue, MapGetValueResultsAndAliasing) {
  QOROmxAny v = Parse(R"({"a":{"b":{"c":"deep"}},"s":"x","l":[1]})");
  // `v` is the only holder of the document: looking up into itself must keep
  // the document alive.
  ASSERT_EQ(v.MapGetValue(QOROmxKeyString("a"), v), S_OK);
  ASSERT_EQ(v.MapGetValue(QOROmxKeyString("b"), v), S_OK);
  ASSERT_EQ(v.MapGetValue(QOROmxKeyString("c"), v), S_OK);
  EXPECT_EQ(Text(v), "deep");

  const QOROmxAny root = Parse(R"({"s":"x","l":[1],"o":{}})");
  QOROmxAny out = Member(root, "s");
  EXPECT_EQ(root.MapGetValue(QOROmxKeyString("absent"), out), QOR_E_JSON_NOT_FOUND);
  EXPECT_EQ(Member(root, "o").MapGetValue(QOROmxKeyString("s"), out), QOR_E_JSON_NOT_FOUND);
  EXPECT_EQ(Member(root, "s").MapGetValue(QOROmxKeyString("s"), out), QOR_E_JSON_TYPE);
  EXPECT_EQ(Member(root, "l").MapGetValue(QOROmxKeyString("s"), out), QOR_E_JSON_TYPE);
  EXPECT_EQ(QOROmxAny().MapGetValue(QOROmxKeyString("s"), out), QOR_E_JSON_TYPE);
  EXPECT_EQ(Text(out), "x");  // unchanged by the failures
}

#if defined(__SANITIZE_ADDRESS__)
// A value read after every holder of its document is gone is a fault the
// address sanitizer reports, pooled document memory or not.
TEST(JsonValueDeathTest, ReadingAValueWhoseDocumentIsGoneIsReported) {
  EXPECT_DEATH(
      {
        QOROmxAny member;
        {
          const QOROmxAny root = Parse(R"({"a":"text"})");
          member = Member(root, "a");
        }
        QORUnicodeString out;
        (void)member.TryGetString(out);
      },
      "heap-use-after-free");
}
#endif

// A value that holds its document and receives a value of another tree lets
// its own document go and reads the other; copies of holders hold too.
TEST(JsonValue, HoldersTakingValuesOfAnotherTree) {
  QOROmxAny first = Parse(R"({"a":["one","two"]})");
  QOROmxAny second = Parse(R"({"b":"three"})");
  const QOROmxAny secondCopy = second;
  ASSERT_EQ(first.MapGetValue(QOROmxKeyString("a"), second), S_OK);  // second's document stays with its copy
  EXPECT_EQ(Text(second[2]), "two");
  EXPECT_EQ(Text(Member(secondCopy, "b")), "three");
  QOROmxAny third = Parse(R"(["x"])");
  third = second;  // a value read from the first tree, not a holder
  first = QOROmxAny();
  EXPECT_TRUE(first.IsEmpty());
  QOROmxAny fourth = Parse(R"({"c":"four"})");
  fourth = secondCopy;
  EXPECT_EQ(Text(Member(fourth, "b")), "three");
}

// Assignments to itself keep the document; a holder moved over another
// holder lets the other's document go and takes over its own hold (the
// sanitizer build reports a document freed twice or left behind).
TEST(JsonValue, HoldersAssignedToThemselvesAndMovedOverHolders) {
  QOROmxAny root = Parse(R"({"a":["one","two"]})");
  QOROmxAny& alias = root;
  root = alias;
  root = std::move(alias);  // NOLINT: a self-move leaves the value as it was
  EXPECT_EQ(Text(Member(root, "a")[2]), "two");
  QOROmxAny other = Parse(R"({"b":"three"})");
  other = std::move(root);
  EXPECT_TRUE(root.IsEmpty());  // NOLINT: moved-from state is the empty value
  EXPECT_EQ(Text(Member(other, "a")[1]), "one");
  QOROmxAny copy(other);
  other = QOROmxAny();
  EXPECT_EQ(Text(Member(copy, "a")[2]), "two");
}

TEST(JsonValue, SizeAndPositionsAtTheEdges) {
  const QOROmxAny root = Parse(R"({"l":["a","b","c"],"e":[],"s":"x","o":{"k":1}})");
  const QOROmxAny l = Member(root, "l");
  ASSERT_EQ(l.Size(), 3);
  EXPECT_EQ(Text(l[1]), "a");
  EXPECT_EQ(Text(l[3]), "c");
  for (int pos : {0, 4, -1, INT_MIN, INT_MAX}) EXPECT_TRUE(l[pos].IsEmpty()) << pos;

  EXPECT_EQ(Member(root, "e").Size(), 0);
  EXPECT_TRUE(Member(root, "e")[1].IsEmpty());
  for (const QOROmxAny& v : {root, Member(root, "s"), Member(root, "o"), QOROmxAny()}) {
    EXPECT_EQ(v.Size(), -1);
    EXPECT_TRUE(v[1].IsEmpty());
  }
}

TEST(JsonValue, PositionalWalkOverLargeArrayAndCopies) {
  std::string text = "[";
  const int n = 100000;
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i);
  text += "]";
  const QOROmxAny a = Parse(text);
  const QOROmxAny before = a;  // copied before the index exists
  ASSERT_EQ(a.Size(), n);
  for (int i = 1; i <= n; ++i) ASSERT_EQ(Text(a[i]), std::to_string(i - 1)) << i;
  const QOROmxAny after = a;  // copied after
  EXPECT_EQ(Text(before[n]), std::to_string(n - 1));
  EXPECT_EQ(Text(after[n / 2]), std::to_string(n / 2 - 1));
  EXPECT_EQ(after.Size(), n);

  const QOROmxAny nested = Parse("[[1,2],[[3]]]");
  EXPECT_EQ(Text(nested[2][1][1]), "3");
  EXPECT_EQ(nested[1].Size(), 2);
}

// Positions read in any order give the same elements, whether they are read
// in order (stepping from the last one given), repeated, backwards or at
// random; elements of every kind lie in between, and copies and re-pointed
// values start afresh where they should.
TEST(JsonValue, PositionsInAnyOrderOverMixedElements) {
  const int n = 40;
  std::string text = "[";
  auto expected = [](int pos) {
    const int i = pos - 1;
    switch (i % 4) {
      case 0:
        return "s" + std::to_string(i);
      case 1:
        return std::to_string(i);
      case 2:
        return "[" + std::to_string(i) + "]";
      default:
        return "{" + std::to_string(i) + "}";
    }
  };
  for (int i = 0; i < n; ++i) {
    text += i ? "," : "";
    const std::string v = std::to_string(i);
    text += i % 4 == 0   ? "\"s" + v + "\""
            : i % 4 == 1 ? v
            : i % 4 == 2 ? "[" + v + ",[1,{\"x\":[]}]]"
                         : "{\"k\":" + v + ",\"o\":{\"p\":[2,3]}}";
  }
  text += "]";
  auto describe = [](const QOROmxAny& v) {
    if (v.IsArray()) return "[" + std::string(Text(v[1]).View()) + "]";
    if (v.IsObject()) return "{" + std::string(Text(Member(v, "k")).View()) + "}";
    return std::string(Text(v).View());
  };
  std::vector<int> ascending, descending;
  for (int i = 1; i <= n; ++i) ascending.push_back(i), descending.push_back(n + 1 - i);
  const std::vector<std::vector<int>> orders = {
      ascending, descending, {1, 1, 2, 2, 3, 3}, {1, 3, 5, 2, 4}, {7, 8, 9, 1, 2, 3}, {n - 1, n, n + 1, n}, {2, 3, 4}};
  for (size_t o = 0; o < orders.size(); ++o) {
    const QOROmxAny a = Parse(text);
    QOROmxAny copy;
    for (size_t k = 0; k < orders[o].size(); ++k) {
      const int pos = orders[o][k];
      const QOROmxAny e = a[pos];
      if (pos > n) {
        EXPECT_TRUE(e.IsEmpty()) << "order " << o << " pos " << pos;
      } else {
        EXPECT_EQ(describe(e), expected(pos)) << "order " << o << " pos " << pos;
      }
      if (k == orders[o].size() / 2) copy = a;  // carries on from where the original is
    }
    EXPECT_EQ(describe(copy[1]), expected(1));
    EXPECT_EQ(describe(copy[n]), expected(n));
  }
  // A value pointed at another array reads that array from its start.
  const QOROmxAny root = Parse(R"({"a":[1,2,3,4,5,6,7,8,9,10],"b":[11,12,13,14,15,16,17,18,19,20]})");
  QOROmxAny list;
  ASSERT_EQ(root.MapGetValue(QOROmxKeyString("a"), list), S_OK);
  EXPECT_EQ(Text(list[1]), "1");
  EXPECT_EQ(Text(list[2]), "2");
  ASSERT_EQ(root.MapGetValue(QOROmxKeyString("b"), list), S_OK);
  EXPECT_EQ(Text(list[3]), "13");
  EXPECT_EQ(Text(list[2]), "12");
  QOROmxAny moved = std::move(list);
  EXPECT_EQ(Text(moved[3]), "13");
}

TEST(JsonValue, TypePredicatesAndMovedFrom) {
  const QOROmxAny root = Parse(R"({"s":"x","l":[],"n":1})");
  EXPECT_TRUE(root.IsObject());
  EXPECT_TRUE(Member(root, "s").IsString());
  EXPECT_TRUE(Member(root, "l").IsArray());
  const QOROmxAny n = Member(root, "n");
  EXPECT_FALSE(n.IsString() || n.IsArray() || n.IsObject() || n.IsEmpty());
  const QOROmxAny empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsString() || empty.IsArray() || empty.IsObject());

  QOROmxAny source = Member(root, "l");
  QOROmxAny moved = std::move(source);
  EXPECT_TRUE(moved.IsArray());
  EXPECT_TRUE(source.IsEmpty());  // NOLINT: moved-from state is the empty value
}

// ---------------------------------------------------------------------------
// Stream reader

TEST(JsonStream, ReadsObjectsAndScalars) {
  auto reader = std::make_unique<JSON::JIStream>();
  ASSERT_TRUE(reader->Parse(R"({"items":[{"id":"a","n":3},5,"x",null,[{"id":"no"}],{"id":"b","ok":true}],)"
                            R"("notArray":{"id":"c"},"num":2.5,"neg":-4,"s":"t","nul":null,"obj":{},)"
                            R"("scalars":[1,"x",[{"id":"no"}],null],"none":[]})",
                            true));
  auto items = reader->ReadObjects("items");
  EXPECT_TRUE(reader->ReadObjects("absent").empty());
  EXPECT_TRUE(reader->ReadObjects("scalars").empty());  // no object among the elements
  EXPECT_TRUE(reader->ReadObjects("none").empty());
  EXPECT_TRUE(reader->ReadObjects("notArray").empty());
  EXPECT_TRUE(reader->ReadObjects("s").empty());

  const std::pair<const char*, const char*> scalars[] = {{"num", "2.5"}, {"neg", "-4"}, {"s", "t"},    {"nul", ""},
                                                         {"obj", ""},    {"items", ""}, {"absent", ""}};
  for (const auto& [name, text] : scalars) EXPECT_EQ(reader->ReadString(name), text) << name;

  reader.reset();  // the batch keeps the document
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ReadString("id"), "a");
  EXPECT_EQ(items[0].ReadString("n"), "3");
  EXPECT_EQ(items[1].ReadString("id"), "b");
  EXPECT_EQ(items[1].ReadString("ok"), "true");
}

// The readers of one array share one allocation, held by their batch; a
// reader copied out of a batch holds the document itself: each copy stays
// readable until it goes, whatever order the batches, the parsing reader and
// the copies go in.
TEST(JsonStream, ElementReadersOutliveEachOtherInAnyOrder) {
  JSON::JIStream reader;
  std::string text = R"({"items":[)";
  for (int i = 0; i < 50; ++i) text += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + "\"}";
  ASSERT_TRUE(reader.Parse(text + "]}", true));
  auto items = reader.ReadObjects("items");
  ASSERT_EQ(items.size(), 50u);
  JSON::JIStream kept = items[17];
  std::vector<JSON::JIStream> copies(items.begin() + 20, items.end());
  JSON::JIStream assigned;
  assigned = items[5];
  const JSON::JIStream& same = assigned;
  assigned = same;  // a reader assigned to itself keeps its document
  auto later = reader.ReadObjects("items");
  items = JSON::JIStreams();
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(reader.Parse("{}", true));  // the parsing reader lets the document go
  for (size_t i = copies.size(); i-- > 0;)
    if (i % 2) copies.erase(copies.begin() + static_cast<std::ptrdiff_t>(i));
  EXPECT_EQ(kept.ReadString("id"), "17");
  EXPECT_EQ(copies[3].ReadString("id"), "26");
  EXPECT_EQ(later[49].ReadString("id"), "49");
  JSON::JIStreams moved = std::move(later);
  EXPECT_TRUE(later.empty());  // NOLINT: a moved-from batch is empty
  EXPECT_EQ(moved[9].ReadString("id"), "9");
  moved = JSON::JIStreams();
  copies.clear();
  kept = JSON::JIStream();
  EXPECT_EQ(kept.ReadString("id"), "");
  EXPECT_EQ(assigned.ReadString("id"), "5");
}

// Copies of one batch's readers go on several threads at once: the count
// of the document's holders is shared.
TEST(JsonStream, CopiesOfOneBatchGoOnSeveralThreads) {
  JSON::JIStream reader;
  std::string text = R"({"items":[)";
  for (int i = 0; i < 64; ++i) text += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + "\"}";
  ASSERT_TRUE(reader.Parse(text + "]}", true));
  std::vector<std::vector<JSON::JIStream>> parts(4);
  {
    const JSON::JIStreams items = reader.ReadObjects("items");
    for (size_t i = 0; i < items.size(); ++i) parts[i % parts.size()].push_back(items[i]);
  }
  reader = JSON::JIStream();
  std::vector<std::string> seen(parts.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < parts.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<JSON::JIStream> again = parts[t];
        seen[t] = std::string(again.back().ReadString("id").View());
      }
      parts[t].clear();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"60", "61", "62", "63"}));
}

TEST(JsonStream, ParseAcceptsOnlyAnObject) {
  JSON::JIStream reader;
  for (const char* text : {"", "[1]", "\"s\"", "12", "null", "{\"a\":", "{} {}"}) {
    ASSERT_TRUE(reader.Parse(R"({"a":"kept"})", true));
    EXPECT_FALSE(reader.Parse(text, true)) << text;
    EXPECT_EQ(reader.ReadString("a"), "") << "a rejected text leaves nothing to read: " << text;
  }
  EXPECT_TRUE(reader.Parse("{}", false));
}
