// cfgnav's pieces on their own: the JSON and table writers, the masking of
// URL user-info, the progress line against a fake clock, and the id-list
// reader.
#include "cfgnav_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "QORResultNames.h"
#include "QORTestSupport.h"
#include "cfgnav_cause.h"
#include "cfgnav_commands.h"
#include "cfgnav_ids.h"
#include "cfgnav_progress.h"
#include "getinfo_support.h"

namespace {

using cfgnav::Field;
using cfgnav::Report;
using cfgnav::Values;

Field Scalar(const std::string& key, std::function<void(Values&)> value) { return Field{key, std::move(value), 0, {}}; }

// Two records with a text, a list and a flag each.
Report Sample(const std::vector<std::string>& names) {
  Report r = cfgnav::ResultFields(0);
  r.push_back(Scalar("flag", [](Values& v) { v.Null(); }));
  Field t;
  t.key = "rows";
  t.rows = names.size();
  t.columns = {{"name", [names](size_t i, Values& v) { v.Text(names[i]); }},
               {"codes",
                [](size_t i, Values& v) {
                  v.BeginList();
                  for (size_t k = 0; k < i; ++k) v.Int(static_cast<int64_t>(k) + 21);
                  v.EndList();
                }},
               {"ok", [](size_t i, Values& v) { v.Bool(i % 2 == 0); }}};
  r.push_back(std::move(t));
  return r;
}

std::string Json(const Report& r) {
  cfgnav::Sink s;
  cfgnav::WriteJson(r, s);
  return s.Text();
}
std::string Human(const Report& r) {
  cfgnav::Sink s;
  cfgnav::WriteHuman(r, s);
  return s.Text();
}

TEST(CfgnavJson, WritesEveryKindAndEscapesTexts) {
  EXPECT_EQ(Json(Sample({"a", "b"})), R"({"rc":"S_OK","code":0,"flag":null,"rows":[{"name":"a","codes":[],"ok":true},)"
                                      R"({"name":"b","codes":[21],"ok":false}]})"
                                      "\n");
  EXPECT_EQ(Json(Sample({})), R"({"rc":"S_OK","code":0,"flag":null,"rows":[]})"
                              "\n");
  // Texts as the answer gave them: JSON escapes, valid UTF-8 kept as it is,
  // invalid bytes repaired so that the output always parses.
  const struct {
    std::string in, out;
  } texts[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001F\\u007F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xB2", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\xB2\""},
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"x\xFF\"\n\xC3\xA9", "\"x\xEF\xBF\xBD\\\"\\n\xC3\xA9\""},
      {std::string(1000, 'a') + "\\", "\"" + std::string(1000, 'a') + "\\\\\""},
  };
  for (const auto& t : texts) {
    Report r;
    r.push_back(Scalar("t", [&](Values& v) { v.Text(t.in); }));
    EXPECT_EQ(Json(r), "{\"t\":" + t.out + "}\n") << t.in;
  }
}

// Plain text is copied in words of eight bytes: a byte that needs escaping
// or a UTF-8 check is found at every position of a word and of the tail,
// and is written as it is when it stands alone.
TEST(CfgnavJson, EveryByteThatNeedsEscapingIsFoundWhereverItStands) {
  const std::string specials[] = {
      "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC2\x85", "\xE2\x80\xAE", "\xC3\xA9", "\xFF", std::string(1, '\0')};
  const auto inner = [](const std::string& text) {
    Report r;
    r.push_back(Scalar("t", [&](Values& v) { v.Text(text); }));
    const std::string json = Json(r);
    return json.substr(6, json.size() - 9);  // between {"t":" and "}\n
  };
  for (const std::string& special : specials) {
    const std::string alone = inner(special);
    for (size_t at = 0; at <= 19; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      EXPECT_EQ(inner(text), std::string(at, 'a') + alone + std::string(19 - at, 'b')) << at << ": " << alone;
    }
  }
  // Bytes just inside the plain ranges are copied as they are.
  EXPECT_EQ(inner(" !#[]~0123456789ABCDEFabcdef "), " !#[]~0123456789ABCDEFabcdef ");
}

// A field with a one-pass JSON writer: JSON takes that writer's text, the
// readable form still takes the columns.
TEST(CfgnavJson, AOnePassWriterStandsForTheColumnsInJsonOnly) {
  Report r = Sample({"a"});
  r.back().json = [](cfgnav::Sink& out) {
    out.Put('[');
    cfgnav::PutJsonText(out, "x\"\x01");
    out.Put(',');
    cfgnav::PutJsonInt(out, -42);
    out.Put(']');
  };
  EXPECT_EQ(Json(r), R"({"rc":"S_OK","code":0,"flag":null,"rows":["x\"\u0001",-42]})"
                     "\n");
  EXPECT_EQ(Human(r), Human(Sample({"a"})));
}

TEST(CfgnavIds, PlausibleIds) {
  const struct {
    std::string id;
    bool plausible;
  } cases[] = {
      {"A", true},           {"a.b.c", true}, {"x-1_2:3", true}, {std::string(128, 'z'), true},
      {"", false},           {".a", false},   {"-a", false},     {"a..b", false},
      {"a.b..", false},      {"a/b", false},  {"a b", false},    {std::string(129, 'z'), false},
      {"a.\xC3\xA9", false}, {"a.-.b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cfgnav::IsPlausibleId(c.id), c.plausible) << c.id;
  // Long ids are checked many bytes at a time: a refused byte, or "..", is
  // found wherever it stands, and the bytes beside each allowed range pass
  // none.
  const std::string refused[] = {"/", " ", "@", "[", "`", "{", "\x7f", "\xC3\xA9", std::string(1, '\0'), ".."};
  for (size_t at = 1; at < 40; ++at) {
    const std::string id = "a" + std::string(39, 'Z');
    for (const std::string& bad : refused) {
      const std::string text = id.substr(0, at) + bad + id.substr(at);
      EXPECT_FALSE(cfgnav::IsPlausibleId(text)) << at << ": " << text;
    }
    EXPECT_TRUE(cfgnav::IsPlausibleId(id.substr(0, at) + ".-_:09azAZ" + id.substr(at))) << at;
  }
}

// Characters that drive a terminal or reorder what it shows, in a JSON
// string and in a readable cell; their neighbours are kept as they are.
TEST(CfgnavText, TerminalControlsAreEscaped) {
  const struct {
    std::string in, json, human;
  } cases[] = {
      {"a\x7f"
       "b",
       "a\\u007Fb", "a?b"},
      {"\xC2\x80", "\\u0080", "\\u{0080}"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u009B31m", "csi\\u{009B}31m"},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\\u0085|\\u009F|\xC2\xA0", "\\u{0085}|\\u{009F}|\xC2\xA0"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200E\\u200F", "\\u{200E}\\u{200F}"},
      {"x\xE2\x80\xAA\xE2\x80\xAE"
       "y",
       "x\\u202A\\u202Ey", "x\\u{202A}\\u{202E}y"},
      {"\xE2\x81\xA6\xE2\x81\xA9", "\\u2066\\u2069", "\\u{2066}\\u{2069}"},
      // Their neighbours are not controls: U+200D, U+2010, U+2029, U+202F, U+2065, U+206A.
      {"\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // After a repair the walk still finds them.
      {"\xFF\xC2\x9B", "\xEF\xBF\xBD\\u009B", "\xEF\xBF\xBD\\u{009B}"},
  };
  for (const auto& c : cases) {
    Report r;
    r.push_back(Scalar("t", [&](Values& v) { v.Text(c.in); }));
    EXPECT_EQ(Json(r), "{\"t\":\"" + c.json + "\"}\n") << c.in;
    EXPECT_EQ(Human(r), "t  " + c.human + "\n") << c.in;
    EXPECT_EQ(cfgnav::Printable(c.in), c.human) << c.in;
  }
}

TEST(CfgnavJson, FailedHttpStatusIsShownBesideTheCode) {
  const struct {
    int32_t code;
    std::string out;
  } cases[] = {
      {static_cast<int32_t>(0x80190194u), R"({"rc":"HTTP 404","code":-2145844844,"httpStatus":404})"},
      {static_cast<int32_t>(0x801901F4u), R"({"rc":"HTTP 500","code":-2145844748,"httpStatus":500})"},
      {static_cast<int32_t>(0x80098302u), R"({"rc":"QOR_E_WS_TRANSPORT","code":-2146860286})"},
      {static_cast<int32_t>(0x80190000u), R"({"rc":"0x80190000","code":-2145845248})"},
      {1, R"({"rc":"S_FALSE","code":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(cfgnav::ResultFields(c.code)), c.out + "\n") << c.code;
}

// Every code the operations return has a name and a description of its own.
TEST(ResultNames, EveryCodeIsNamedAndDescribed) {
  const struct {
    HRESULT code;
    const char* name;
  } cases[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {S_PARTIALLY_FAILED, "S_PARTIALLY_FAILED"},
      {E_FAIL, "E_FAIL"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_NOT_INDEXED, "E_NOT_INDEXED"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {QOR_E_WS_NOT_CONFIGURED, "QOR_E_WS_NOT_CONFIGURED"},
      {QOR_E_WS_TRANSPORT, "QOR_E_WS_TRANSPORT"},
      {QOR_E_WS_TIMEOUT, "QOR_E_WS_TIMEOUT"},
      {QOR_E_WS_TOO_LARGE, "QOR_E_WS_TOO_LARGE"},
      {QOR_E_WS_CANCELLED, "QOR_E_WS_CANCELLED"},
      {QOR_E_WS_NO_CREDENTIAL, "QOR_E_WS_NO_CREDENTIAL"},
      {QOR_E_JSON_PARSE, "QOR_E_JSON_PARSE"},
      {QOR_E_JSON_NOT_FOUND, "QOR_E_JSON_NOT_FOUND"},
      {QOR_E_JSON_TYPE, "QOR_E_JSON_TYPE"},
      {QOR_E_PLMID_NOT_FOUND, "QOR_E_PLMID_NOT_FOUND"},
      {QOR_E_WS_HTTP_STATUS(404), "HTTP 404"},
      {QOR_E_WS_HTTP_STATUS(100), "HTTP 100"},
      {QOR_E_WS_HTTP_STATUS(999), "HTTP 999"},
  };
  std::set<std::string> descriptions;
  for (const auto& c : cases) {
    EXPECT_EQ(QORResultName(c.code), c.name);
    const std::string d = QORResultDescription(c.code);
    EXPECT_EQ(d.find("without a description"), std::string::npos) << c.name;
    if (std::string(c.name).rfind("HTTP ", 0) != 0) {
      EXPECT_TRUE(descriptions.insert(d).second) << c.name << ": " << d;
    }
  }
  EXPECT_EQ(QORResultDescription(QOR_E_WS_HTTP_STATUS(503)), "the server answered with HTTP status 503");
  // Codes outside the table, the HTTP base among them, keep their number.
  EXPECT_EQ(QORResultName(QOR_HR(0x80190000u)), "0x80190000");
  EXPECT_EQ(QORResultName(QOR_HR(0x801903E8u)), "0x801903E8");
  EXPECT_EQ(QORResultName(QOR_HR(0x80012345u)), "0x80012345");
  EXPECT_EQ(QORResultDescription(QOR_HR(0x80012345u)), "a failure without a description");
  EXPECT_EQ(QORResultDescription(7), "a success without a description");
}

TEST(CfgnavHuman, ScalarsThenTablesWithColumnsAsWideAsTheirCells) {
  EXPECT_EQ(Human(Sample({"\xC3\xA9t\xC3\xA9", "a\x1b[31m"})),
            "rc    S_OK\n"
            "code  0\n"
            "flag  -\n"
            "\n"
            "rows\n"
            "  name    codes   ok\n"
            "  \xC3\xA9t\xC3\xA9     (none)  yes\n"
            "  a?[31m  21      no\n");
  // An empty table is a line among the scalars.
  EXPECT_EQ(Human(Sample({})), "rc    S_OK\ncode  0\nflag  -\nrows  (none)\n");
  Report lists;
  lists.push_back(Scalar("ids", [](Values& v) {
    v.BeginList();
    v.Text("A");
    v.Null();
    v.Text("");
    v.EndList();
  }));
  EXPECT_EQ(Human(lists), "ids  A, -, \"\"\n");
}

TEST(CfgnavText, PrintableAndMaskedUserInfo) {
  EXPECT_EQ(cfgnav::Printable("a\tb\x7f\xFF"), "a?b?\xEF\xBF\xBD");
  EXPECT_EQ(cfgnav::Printable("abcdef", 3), "abc...");
  const struct {
    const char* in;
    const char* out;
  } urls[] = {
      {"http://u:secret@host/x", "http://u:***@host/x"},
      {"see https://token@h:8443?q=a@b and ftp://a:b@c", "see https://***@h:8443?q=a@b and ftp://a:***@c"},
      {"https://host/a@b", "https://host/a@b"},
      {"http://a:b@c@d/", "http://a:***@d/"},
      {"no url: user:pass@host", "no url: user:pass@host"},
      {"http://", "http://"},
  };
  for (const auto& u : urls) EXPECT_EQ(cfgnav::MaskUserInfo(u.in), u.out) << u.in;
}

TEST(CfgnavSink, AFailedWriteIsReported) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  cfgnav::Sink s(fd);
  s.Put("text");
  EXPECT_FALSE(s.Flush());
  EXPECT_EQ(s.Error(), ENOSPC);
  close(fd);
}

struct FakeTerminal {
  double now = 100.0;
  std::vector<std::string> writes;
  cfgnav::ProgressLine line{[this](std::string_view t) { writes.emplace_back(t); }, [this] { return now; }};
};

TEST(CfgnavProgress, AppearsAfterASecondThrottledAndIsCleared) {
  FakeTerminal t;
  t.line.Update(0, 0);
  t.now += 0.5;
  t.line.Update(1000, 50000000);
  EXPECT_TRUE(t.writes.empty()) << "nothing within the first second";
  t.now += 0.6;
  t.line.Update(12300000, 50000000);
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0], "\rcfgnav: received 12.3 MB of 50.0 MB (24%), 11.2 MB/s");
  t.now += 0.1;
  t.line.Update(13000000, 50000000);
  EXPECT_EQ(t.writes.size(), 1u) << "at most one update per interval";
  t.now += 0.2;
  t.line.Update(50000000, 50000000);
  ASSERT_EQ(t.writes.size(), 2u) << "the last bytes are always shown";
  EXPECT_EQ(t.writes[1].find("\rcfgnav: received 50.0 MB of 50.0 MB (100%)"), 0u);
  t.now += 0.5;
  t.line.Update(50000000, 50000000);
  EXPECT_EQ(t.writes.size(), 2u) << "the complete state is shown once";
  t.line.Finish();
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_EQ(t.writes[2], "\r" + std::string(t.writes[1].size() - 1, ' ') + "\r") << "as wide as the widest";
  EXPECT_FALSE(t.line.Shown());

  // Unknown total, and a shorter line blanks what the longer one left.
  FakeTerminal u;
  u.line.Update(0, 0);
  u.now += 2;
  u.line.Update(3000000, 0);
  ASSERT_EQ(u.writes.size(), 1u);
  EXPECT_EQ(u.writes[0], "\rcfgnav: received 3.0 MB, 1.5 MB/s");
  u.line.Update(10, 0);  // a new transfer: waits its own second
  EXPECT_EQ(u.writes.size(), 1u);
  u.now += 1.5;
  u.line.Update(900, 0);
  ASSERT_EQ(u.writes.size(), 2u);
  const std::string shorter = "\rcfgnav: received 900 B, 600 B/s";
  EXPECT_EQ(u.writes[1], shorter + std::string(u.writes[0].size() - shorter.size(), ' '));

  // A fast transfer never shows anything, Finish included.
  FakeTerminal f;
  f.line.Update(0, 100);
  f.line.Update(100, 100);
  f.line.Finish();
  EXPECT_TRUE(f.writes.empty());
}

TEST(CfgnavProgress, OnlyOnATerminalAndNotSwitchedOff) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(cfgnav::ProgressWanted(p[1], false));
  close(p[0]);
  close(p[1]);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(cfgnav::ProgressWanted(slave, false));
  EXPECT_FALSE(cfgnav::ProgressWanted(slave, true));
  close(slave);
  close(master);
}

// Reads `input` in pieces of `piece` bytes; the ids joined by '|', or
// "error: ..." .
std::string ReadInPieces(const std::string& input, size_t piece, bool compiledForm = false) {
  cfgnav::IdList list;
  cfgnav::IdReader reader(list, compiledForm);
  bool ok = true;
  for (size_t at = 0; ok && at < input.size(); at += piece) ok = reader.Add(std::string_view(input).substr(at, piece));
  if (ok) ok = reader.Finish();
  if (!ok) return "error: " + reader.Error();
  std::string joined;
  for (std::string_view id : list.ids) joined += (joined.empty() ? "" : "|") + std::string(id);
  return joined;
}

TEST(CfgnavIds, LinesAreTheSameWhateverPiecesTheyArriveIn) {
  const std::string longForm = "P=" + std::string(cfgnav::kMaxIdLine - 2, 'x');
  struct Case {
    std::string input;
    bool compiledForm;
    std::string expected;
  } cases[] = {
      {"A-1\nB-2\r\n\n  \t\nC-3", false, "A-1|B-2|C-3"},
      {"A-1\r\n", false, "A-1"},
      {"", false, ""},
      {"A-1\nbad id\nC-3\n", false, "error: line 2: not a plausible physical id: 'bad id'"},
      {"A-1\n\n../x\n", false, "error: line 3: not a plausible physical id: '../x'"},
      {"P=form with = and spaces\n", true, "P=form with = and spaces"},
      // The limit holds for the line without its line end, CR included.
      {longForm + "\r\n" + longForm, true, longForm + "|" + longForm},
      {"A-1\n" + longForm + "x\n", true, "error: line 2: longer than 4096 bytes"},
      {"A-1\n" + longForm + "xy", true, "error: line 2: longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(4097), size_t(1) << 20}) {
      std::string got = ReadInPieces(c.input, piece, c.compiledForm);
      // The message on a bad id goes on with the rule; its start names it.
      if (got.rfind("error: ", 0) == 0 && c.expected.size() < got.size() && got.rfind(c.expected, 0) == 0)
        got = c.expected;
      EXPECT_EQ(got, c.expected) << "piece " << piece << ": " << c.input.substr(0, 40);
    }
  }
}

TEST(CfgnavIds, AnEndlessLineIsRefusedWithoutGrowing) {
  // 64 MiB of NUL bytes in 64 KiB pieces: refused after the first piece.
  cfgnav::IdList list;
  cfgnav::IdReader reader(list, false);
  const std::string zeros(1 << 16, '\0');
  size_t pieces = 0;
  while (pieces < 1024 && reader.Add(zeros)) ++pieces;
  EXPECT_EQ(pieces, 0u);
  EXPECT_EQ(reader.Error(), "line 1: longer than 4096 bytes");
  EXPECT_FALSE(reader.Finish());
  EXPECT_TRUE(list.text.empty());
}

// The cause of a failure from the web layer's record (its kind and detail,
// never the words of its reason), else from the result.
TEST(CfgnavCause, SaysWhatHappenedInAUsersWords) {
  using Kind = QORWebFailure::Kind;
  using Detail = QORWebFailure::Detail;
  auto failure = [](Kind kind, Detail detail, std::string reason, std::string where, int attempts, long status = 0,
                    long ms = 0) {
    QORWebFailure f;
    f.kind = kind;
    f.detail = detail;
    f.reason = std::move(reason);
    f.where = std::move(where);
    f.attempts = attempts;
    f.httpStatus = status;
    f.timeoutMs = ms;
    return f;
  };
  const struct {
    int32_t rc;
    QORWebFailure failure;
    std::vector<std::string> messages;
    std::string cause;
  } cases[] = {
      {QOR_E_WS_TRANSPORT,
       failure(Kind::Connect, Detail::Refused, "the connection was refused", "127.0.0.1:1", 3),
       {},
       "cannot connect to 127.0.0.1:1 (3 attempts)"},
      {QOR_E_WS_TRANSPORT,
       failure(Kind::Connect, Detail::NameNotResolved, "the host name could not be resolved", "h.invalid:443", 1),
       {},
       "cannot resolve the host h.invalid"},
      // The detail decides, whatever the reason's words.
      {QOR_E_WS_TRANSPORT,
       failure(Kind::Connect, Detail::Refused, "the host name could not be resolved", "h:1", 1),
       {},
       "cannot connect to h:1"},
      {QOR_E_WS_TRANSPORT,
       failure(Kind::Connect, Detail::None, "", "h:1", 2),
       {},
       "cannot connect to h:1 (2 attempts)"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::TotalTime, "the answer took too long", "h:80", 1, 0, 30000),
       {},
       "no answer within 30 s from h:80"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::TotalTime, "the answer took too long", "h:80", 1, 0, 199),
       {},
       "no answer within 0.2 s from h:80"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::None, "the answer took too long", "h:80", 1, 0, 2),
       {},
       "no answer within 2 ms from h:80"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::ConnectTimeout, "connecting took too long", "h:80", 2, 0, 2500),
       {},
       "cannot connect to h:80 within 2.5 s (2 attempts)"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::ConnectTimeout, "the answer took too long", "h:80", 1, 0, 10000),
       {},
       "cannot connect to h:80 within 10 s"},
      {QOR_E_WS_TIMEOUT,
       failure(Kind::Timeout, Detail::Stalled, "the answer took too long", "h:80", 1, 0, 30000),
       {},
       "the answer stalled for 30 s from h:80"},
      {QOR_E_WS_HTTP_STATUS(404),
       failure(Kind::Http, Detail::HttpStatus, "Not Found", "http://h/p", 1, 404),
       {},
       "HTTP 404 Not Found from http://h/p"},
      {QOR_E_WS_HTTP_STATUS(503),
       failure(Kind::Http, Detail::None, "", "http://h/p", 3, 503),
       {},
       "HTTP 503 from http://h/p (3 attempts)"},
      {QOR_E_WS_TOO_LARGE,
       failure(Kind::TooLarge, Detail::TooLarge, "the answer is larger than 10 bytes", "", 1),
       {},
       "the answer is larger than 10 bytes"},
      // No record (or one without words): the result and the messages tell.
      {QOR_E_JSON_NOT_FOUND, QORWebFailure(), {"x", "MapGetValue results failed"}, "the answer lacks \"results\""},
      {QOR_E_JSON_TYPE, QORWebFailure(), {"MapGetValue member failed"}, "\"member\" in the answer has the wrong type"},
      {QOR_E_JSON_NOT_FOUND, QORWebFailure(), {}, "the answer lacks a member the operation needs"},
      {QOR_E_JSON_PARSE, QORWebFailure(), {}, "the answer is not valid JSON"},
      {QOR_E_WS_TRANSPORT,
       failure(Kind::Transport, Detail::None, "", "", 1),
       {},
       QORResultDescription(QOR_E_WS_TRANSPORT)},
  };
  for (const auto& c : cases) EXPECT_EQ(cfgnav::Cause(c.rc, c.failure, c.messages), c.cause) << c.cause;
}

}  // namespace

namespace {
// The JSON of a report written column by column, as when its tables have no
// one-pass writer.
std::string JsonByColumns(Report r) {
  for (Field& f : r) f.json = nullptr;
  return Json(r);
}

class CfgnavTables : public QORPlatformTest {
 protected:
  void SetUp() override {
    QORPlatformTest::SetUp();
    cfgnav::SetStdoutAside(false);
    QORPlatformIdentifiers::SetResolver(
        [](const QORUnicodeString& pid) { return QORPLMID::FromPhysicalId("id:" + std::string(pid.View())); });
  }
  void TearDown() override {
    cfgnav::SetStdoutAside(true);
    QORPlatformTest::TearDown();
  }
  // Runs `run` and checks that the report it emits writes the same JSON in
  // one pass as by its columns.
  void ExpectOnePassAsColumns(const std::function<int32_t(const cfgnav::Emit&)>& run) {
    int emitted = 0;
    EXPECT_EQ(run([&](const Report& r) {
                ++emitted;
                EXPECT_EQ(Json(r), JsonByColumns(r));
              }),
              0);
    EXPECT_EQ(emitted, 1);
  }
};
}  // namespace

// The entity, dictionary and member tables write their JSON in one pass:
// the same keys, values, nulls and escapes as their columns, in both forms.
TEST_F(CfgnavTables, OnePassJsonSaysWhatTheColumnsSay) {
  getinfo::Answer a;
  a.contexts = {{"D1", {"E1", "E2"}}, {"D\\\"2\\u00e9", {"E1"}}};
  a.references = {{"E1"}, {"E2", "\"NO\""}, {"E3", ""}, {"E1"}};
  a.criteria = {{"unit", {"E1"}}, {"milestone", {"E1", "E2"}}};
  a.graphs = {{"E1", "G\\\\1", "g 1 \\u202e\\u00e9\\u0001"}};
  for (const bool listForm : {false, true}) {
    SCOPED_TRACE(listForm ? "list form" : "vector form");
    transport->SetDefault(a.Json());
    ExpectOnePassAsColumns([&](const cfgnav::Emit& emit) {
      cfgnav::IdList ids = cfgnav::IdList::Of({"E1", "E2", "E3", "E1"});
      return cfgnav::RunInfo(ids, listForm, emit);
    });
  }
  transport->SetDefault(R"({"name":"PC","member":[{"id":"P1","type":"Part"},{"id":"P\"2\u00e9","type":"Part"}]})");
  ExpectOnePassAsColumns([](const cfgnav::Emit& emit) { return cfgnav::RunMembers("PC1", emit); });
}
