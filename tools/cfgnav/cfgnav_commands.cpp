/*
 * Turns command arguments into library inputs, makes one library call per operation and describes
 * its outputs as report fields. An operation builds its inputs, then passes RunOperation a call
 * and a function that adds fields. RunOperation makes the call, starts the report with the result
 * fields, lets that function append its own and hands the report to `emit`. The fields mostly hold
 * callbacks that read the outputs by reference, so the report has to be consumed inside `emit`,
 * before the operation returns. The switch of standard output is state of the whole process,
 * shared by operations on different threads.
 */
#include "cfgnav_commands.h"

#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdio>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "QORCfgInfraServices.h"
#include "QORCfgNavigationServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxCollections.h"
#include "QORPLMID.h"

namespace cfgnav {
namespace {

// While an operation runs, whatever the library writes to standard output
// (the member count of the product-configuration query, under tracing) goes
// to standard error: standard output holds the one JSON result only.
std::atomic<bool> gSetAside{true};

// Redirects for the length of a scope. Two overlapping instances on different threads would mix up
// their saved descriptors: the second saves what is already standard error, and if it ends last,
// it leaves standard output pointing there.
class StdoutAside {
 public:
  StdoutAside() {
    if (!gSetAside) return;
    // Text still buffered from before the call belongs to the real standard output, so it is
    // flushed before the descriptor changes.
    std::fflush(stdout);
    _saved = dup(STDOUT_FILENO);
    // When either step fails, _saved ends as -1: the call then runs without redirection and the
    // destructor has nothing to undo.
    if (_saved >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(_saved);
      _saved = -1;
    }
  }
  ~StdoutAside() {
    if (_saved < 0) return;
    // Flushed while the descriptor still leads to standard error; after the dup2 below, the
    // library's buffered text would land in front of the JSON result.
    std::fflush(stdout);
    dup2(_saved, STDOUT_FILENO);
    close(_saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;

 private:
  int _saved = -1;
};

// A value the library never writes into a flag, to tell "not written".
constexpr unsigned char kUnset = 2;

// Values other than 0 and kUnset count as true.
void Flag(Values& v, unsigned char value) {
  if (value == kUnset)
    v.Null();
  else
    v.Bool(value != 0);
}

// An empty id becomes null and not an empty text; JsonId keeps to the same rule.
void Id(Values& v, const QORPLMID& id) {
  if (id.Size() == 0)
    v.Null();
  else
    v.Text(id.PhysicalIdText());
}

// Hands each id of a list to `each` as (is null, text), a batch at a time:
// the texts of a sorted set lie scattered in memory, and reading a batch's
// texts before handing any on lets their cache misses overlap instead of
// coming one after the other.
template <class Ids, class Each>
void ForEachId(const Ids& ids, Each each) {
  constexpr size_t kBatch = 16;
  std::string_view texts[kBatch];
  bool null[kBatch];
  // Both loops test for the end, so the last batch may be short: 40 ids go out as 16, 16 and 8.
  // The views point into the ids' own texts, so `each` must not change the list.
  for (auto at = ids.begin(); at != ids.end();) {
    size_t n = 0;
    for (; n < kBatch && at != ids.end(); ++n, ++at) {
      null[n] = at->Size() == 0;
      texts[n] = at->PhysicalIdText();
    }
    for (size_t i = 0; i < n; ++i) each(null[i], texts[i]);
  }
}

template <class Ids>
void WriteIds(Values& v, const Ids& ids) {
  v.BeginList();
  ForEachId(ids, [&v](bool null, std::string_view text) { null ? v.Null() : v.Text(text); });
  v.EndList();
}

template <class Ints>
void IntList(Values& v, const Ints& ints) {
  v.BeginList();
  for (int32_t i : ints) v.Int(i);
  v.EndList();
}

// The same values as JSON, straight into the output.
void JsonId(Sink& out, const QORPLMID& id) {
  if (id.Size() == 0)
    out.Put("null");
  else
    PutJsonText(out, id.PhysicalIdText());
}

// Has to give the same values as WriteIds, since a field may offer both forms of one list.
template <class Ids>
void JsonIds(Sink& out, const Ids& ids) {
  out.Put('[');
  bool first = true;
  ForEachId(ids, [&](bool null, std::string_view text) {
    if (!first) out.Put(',');
    first = false;
    null ? out.Put("null") : PutJsonText(out, text);
  });
  out.Put(']');
}

template <class Ints>
void JsonInts(Sink& out, const Ints& ints) {
  out.Put('[');
  bool first = true;
  for (int32_t i : ints) {
    if (!first) out.Put(',');
    first = false;
    PutJsonInt(out, i);
  }
  out.Put(']');
}

// Keeps the input order. The caller's `pids` is empty afterwards, so a count or text needed later
// has to be taken before this.
void Ids(IdList& pids, QORListValQORPLMID& list) {
  list.Reserve(static_cast<int>(pids.ids.size()));
  for (std::string_view pid : pids.ids) list.Append(QORPLMID::FromPhysicalId(QORUnicodeString(pid)));
  // Only after the loop: the views in `pids.ids` point into the text released here.
  pids.Release();
}

// The record at position `r` (from 0) of a vector or a platform list.
template <class Records>
const auto& At(const Records& records, size_t r) {
  // There is no range check: `r` must be below the row count the table was given.
  return *(records.begin() + static_cast<std::ptrdiff_t>(r));
}

// The callbacks hold `e` by reference, so the records must outlive the field. Columns and `json`
// describe the same table twice: a key added, renamed or moved in one needs the same change in the
// other.
template <class Records>
Field EntityTable(const Records& e) {
  Field f;
  f.key = "entities";
  f.rows = static_cast<size_t>(e.end() - e.begin());
  f.columns = {
      {"pid", [&e](size_t r, Values& v) { v.Text(At(e, r).pid.View()); }},
      {"plmid", [&e](size_t r, Values& v) { Id(v, At(e, r).plmid); }},
      {"dictionaries", [&e](size_t r, Values& v) { WriteIds(v, At(e, r).dictionaries); }},
      {"criteria", [&e](size_t r, Values& v) { IntList(v, At(e, r).criteria); }},
      {"hasXRevisionGraph", [&e](size_t r, Values& v) { v.Bool(At(e, r).hasXRevisionGraph != 0); }},
      {"xRevisionGraphId", [&e](size_t r, Values& v) { Id(v, At(e, r).xRevisionGraphId); }},
      {"xRevisionGraphName", [&e](size_t r, Values& v) { v.Text(At(e, r).xRevisionGraphName.View()); }},
  };
  // The same keys and values, in the same order, in one pass.
  f.json = [&e](Sink& out) {
    out.Put('[');
    for (auto at = e.begin(); at != e.end(); ++at) {
      // The comma goes in front of each record but the first, so an empty list comes out as "[]".
      out.Put(at == e.begin() ? "{\"pid\":" : ",{\"pid\":");
      PutJsonText(out, at->pid.View());
      out.Put(",\"plmid\":");
      JsonId(out, at->plmid);
      out.Put(",\"dictionaries\":");
      JsonIds(out, at->dictionaries);
      out.Put(",\"criteria\":");
      JsonInts(out, at->criteria);
      // The flag's value and the key that follows it are joined in one literal, which saves a
      // write.
      out.Put(at->hasXRevisionGraph != 0 ? ",\"hasXRevisionGraph\":true,\"xRevisionGraphId\":"
                                         : ",\"hasXRevisionGraph\":false,\"xRevisionGraphId\":");
      JsonId(out, at->xRevisionGraphId);
      out.Put(",\"xRevisionGraphName\":");
      PutJsonText(out, at->xRevisionGraphName.View());
      out.Put('}');
    }
    out.Put(']');
  };
  return f;
}

// Built like EntityTable, with the same two rules: `d` must outlive the field, and the columns and
// `json` must stay in step.
template <class Records>
Field DictionaryTable(const Records& d) {
  Field f;
  f.key = "dictionaries";
  f.rows = static_cast<size_t>(d.end() - d.begin());
  f.columns = {
      {"pid", [&d](size_t r, Values& v) { v.Text(At(d, r).pid.View()); }},
      {"plmid", [&d](size_t r, Values& v) { Id(v, At(d, r).plmid); }},
      {"name", [&d](size_t r, Values& v) { v.Text(At(d, r).name.View()); }},
      {"marketingName", [&d](size_t r, Values& v) { v.Text(At(d, r).marketingName.View()); }},
  };
  f.json = [&d](Sink& out) {
    out.Put('[');
    for (auto at = d.begin(); at != d.end(); ++at) {
      out.Put(at == d.begin() ? "{\"pid\":" : ",{\"pid\":");
      PutJsonText(out, at->pid.View());
      out.Put(",\"plmid\":");
      JsonId(out, at->plmid);
      out.Put(",\"name\":");
      PutJsonText(out, at->name.View());
      out.Put(",\"marketingName\":");
      PutJsonText(out, at->marketingName.View());
      out.Put('}');
    }
    out.Put(']');
  };
  return f;
}

// The steps every operation shares: the call, with standard output set
// aside; the result fields, then the fields `outputs` adds; the hand-off to
// `emit` while the outputs are alive.
template <class Call, class Outputs>
int32_t RunOperation(const Emit& emit, Call call, Outputs outputs) {
  HRESULT rc;
  {
    // The inner scope ends before the report is emitted, so standard output is back in place when
    // `emit` writes to it.
    StdoutAside aside;
    rc = call();
  }
  Report report = ResultFields(rc);
  // A failed status carries what the server said, as the web-service layer
  // kept it.
  const uint32_t u = static_cast<uint32_t>(rc);
  // The upper half of the result marks an HTTP status and the lower half holds it: 0x80190194 has
  // 0x194 below, which is status 404.
  if ((u & 0xFFFF0000u) == 0x80190000u) {
    QORWebFailure failure = QORCfgWebServices::LastFailure();
    // The record is used only if it is an HTTP failure with the very status of this result, so a
    // body from some other failure is not attached. The body is moved into the callback, which
    // then owns it after `failure` is gone.
    if (failure.kind == QORWebFailure::Kind::Http && failure.httpStatus == static_cast<long>(u & 0xFFFFu))
      report.push_back({"httpBody", [body = std::move(failure.httpBody)](Values& v) { v.Text(body); }, 0, {}});
  }
  // Runs on failure too, so a failed operation still reports its output fields, with whatever the
  // call left in them.
  outputs(report);
  emit(report);
  return rc;
}

// One field holding a value.
Field Value(std::string key, std::function<void(Values&)> value) {
  return Field{std::move(key), std::move(value), 0, {}};
}

// `unique` chooses between the two queries. The flag starts as kUnset, and its callback copies it
// when the fields are added, which is after the call, so the copy holds what the call wrote or
// still kUnset.
int32_t SingleFlag(const std::string& pid, bool unique, const char* key, const Emit& emit) {
  QORStandInObject object(QORPLMID::FromPhysicalId(pid));
  unsigned char flag = kUnset;
  return RunOperation(
      emit,
      [&] {
        return unique ? QORCfgConfiguredEntityWebServices::IsUnique(&object, flag)
                      : QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
      },
      [&](Report& report) { report.push_back(Value(key, [flag](Values& v) { Flag(v, flag); })); });
}

// The record types are parameters because the query takes its outputs as platform lists or as
// vectors; the tables need just begin() and end() and serve both.
template <class EntityRecords, class DictionaryRecords>
int32_t Info(IdList& pids, const Emit& emit) {
  Kept<QORListValQORPLMID> ids;
  Ids(pids, *ids);
  Kept<EntityRecords> e;
  Kept<DictionaryRecords> d;
  return RunOperation(
      emit, [&] { return QORCfgConfiguredEntityWebServices::GetInfo(*ids, *e, *d); },
      [&](Report& report) {
        report.push_back(EntityTable(*e));
        report.push_back(DictionaryTable(*d));
      });
}

}  // namespace

namespace {
// Letters and digits (1), and the other bytes allowed after the first (2).
struct IdBytes {
  // Indexed by the byte as unsigned. Bytes not listed stay 0 and are refused, among them '/', '%',
  // the space and those from 0x80.
  unsigned char table[256] = {};
  constexpr IdBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      table[c] = alnum ? 1 : (c == '.' || c == '_' || c == ':' || c == '-') ? 2 : 0;
    }
  }
};
constexpr IdBytes kIdBytes;

#ifdef __SSE2__
// Whether each of the 16 bytes at `p` is a letter, a digit, '.', '_', ':' or
// '-'; `dots` gains whether one is a '.'. Bytes from 0x80 compare as
// negative, outside every range.
bool AllIdBytes(const char* p, bool& dots) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto in = [](__m128i x, char lo, char hi) {
    // Both comparisons are strict, so the bounds are widened by one: '0' to '9' is tested as above
    // '/' and below ':'.
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const auto is = [&c](char x) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(x)); };
  const __m128i dot = is('.');
  // Setting bit 0x20 folds capitals onto small letters ('A', 0x41, becomes 0x61), so one range
  // covers both; the neighbours '@' and '[' become 0x60 and 0x7B, just outside it. The digits are
  // tested on the unfolded bytes, as folding would turn control byte 0x10 into '0'.
  const __m128i letter = in(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i ok = _mm_or_si128(_mm_or_si128(in(c, '0', '9'), letter),
                                  _mm_or_si128(_mm_or_si128(dot, is('_')), _mm_or_si128(is(':'), is('-'))));
  dots = dots || _mm_movemask_epi8(dot) != 0;
  // The mask has one bit per byte, so 0xFFFF means that all 16 passed.
  return _mm_movemask_epi8(ok) == 0xFFFF;
}
#endif

}  // namespace

bool IsPlausibleId(std::string_view text) {
  // The empty text has to leave here, since the next line reads its first byte.
  if (text.empty() || text.size() > 128) return false;
  // Class 2 is refused as well as 0: "a-b" may pass, "-ab" may not.
  if (kIdBytes.table[static_cast<unsigned char>(text[0])] != 1) return false;
  // Whether any byte is refused, whether any is a '.'; only a text with a
  // '.' is searched for "..".
  bool refused = false, dots = false;
  // Shared by both loops: a text of 36 bytes takes two blocks of 16, and the table checks the last
  // 4. Without SSE2 the table loop does it all.
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= text.size() && !refused; i += 16) refused = !AllIdBytes(text.data() + i, dots);
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    refused = refused || kIdBytes.table[static_cast<unsigned char>(c)] == 0;
    dots = dots || c == '.';
  }
  // The whole text is searched, so a ".." split between two blocks is found too: "a.b" passes,
  // "a..b" does not.
  return !refused && (!dots || text.find("..") == std::string_view::npos);
}

// Later '=' signs stay in the form: "P1=a=b" gives "P1" and "a=b". Both views point into the
// argument's text and are valid only as long as it is.
DomainArg SplitDomainArg(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return DomainArg{arg, std::string_view()};
  return DomainArg{arg.substr(0, eq), arg.substr(eq + 1)};
}

IdList IdList::Of(const std::vector<std::string>& ids) {
  IdList list;
  size_t size = 0;
  for (const std::string& id : ids) size += id.size();
  // The text is complete before any view is taken, because appending could move it and leave
  // earlier views dangling.
  list.text.reserve(size);
  for (const std::string& id : ids) list.text += id;
  list.ids.reserve(ids.size());
  // Offset of the next id in the joined text, which has no separators: "A1" and "B22" make
  // "A1B22", with views at 0 (length 2) and 2 (length 3).
  size_t at = 0;
  for (const std::string& id : ids) {
    list.ids.push_back(std::string_view(list.text).substr(at, id.size()));
    at += id.size();
  }
  return list;
}

// Read when an operation starts; one already running still restores standard output, as its
// destructor looks at the saved descriptor and not at this.
void SetStdoutAside(bool on) { gSetAside = on; }

int32_t RunIsUnique(const std::string& pid, const Emit& emit) { return SingleFlag(pid, true, "unique", emit); }

int32_t RunHasRevisions(const std::string& pid, const Emit& emit) {
  return SingleFlag(pid, false, "hasConfigurationRevisions", emit);
}

int32_t RunDictionaries(const std::string& pid, const Emit& emit) {
  Kept<QORListValQORPLMID> dictionaries;
  return RunOperation(
      emit,
      [&] { return QORCfgConfiguredEntityWebServices::GetDictionaries(QORPLMID::FromPhysicalId(pid), *dictionaries); },
      [&](Report& report) { report.push_back(Value("dictionaries", [&](Values& v) { WriteIds(v, *dictionaries); })); });
}

// Both forms yield the same fields; `listForm` decides only which containers the library fills.
int32_t RunInfo(IdList& pids, bool listForm, const Emit& emit) {
  if (listForm) return Info<QORListValQORCfgConfiguredEntityInfo, QORListValQORCfgDictionaryInfo>(pids, emit);
  return Info<std::vector<QORCfgConfiguredEntityInfo>, std::vector<QORCfgDictionaryInfo>>(pids, emit);
}

namespace {

// The readable form of the flags: each id beside its flag. A flag without
// its id (an answer cut short) is shown beside "-".
Field FrozenTable(const QORListValQORPLMID& ids, const QORListValQORBoolean& flags) {
  Field f;
  f.key = "frozen";
  f.form = Field::Form::HumanOnly;
  // The flags set the number of rows, so ids beyond the last flag get none.
  f.rows = static_cast<size_t>(flags.end() - flags.begin());
  const size_t known = static_cast<size_t>(ids.end() - ids.begin());
  f.columns = {
      {"pid", [&ids, known](size_t r, Values& v) { r < known ? Id(v, At(ids, r)) : v.Null(); }},
      {"frozen", [&flags](size_t r, Values& v) { v.Bool(At(flags, r) != 0); }},
  };
  return f;
}

}  // namespace

int32_t RunFrozen(IdList& pids, const Emit& emit) {
  // Needed beyond the call: the readable table shows these ids beside the flags.
  Kept<QORListValQORPLMID> ids;
  Ids(pids, *ids);
  Kept<QORListValQORBoolean> flags;
  return RunOperation(
      emit, [&] { return QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(*ids, *flags); },
      [&](Report& report) {
        Field list = Value("frozen", [&](Values& v) {
          v.BeginList();
          for (QORBoolean f : *flags) v.Bool(f != 0);
          v.EndList();
        });
        // Two fields share the key "frozen", this one for JSON and the table below for the
        // readable form, so either output shows it once.
        list.form = Field::Form::JsonOnly;
        report.push_back(std::move(list));
        report.push_back(FrozenTable(*ids, *flags));
      });
}

namespace {

Field InstanceTable(const std::vector<QORCfgFilterableInfo>& records) {
  Field instances;
  instances.key = "instances";
  instances.rows = records.size();
  instances.columns = {
      {"pid", [&](size_t r, Values& v) { v.Text(records[r].pid.View()); }},
      {"hasAvailableDomain", [&](size_t r, Values& v) { v.Bool(records[r].hasAvailableDomain != 0); }},
      {"hasConfiguredChange", [&](size_t r, Values& v) { v.Bool(records[r].hasConfiguredChange != 0); }},
      {"allChangesCompleted", [&](size_t r, Values& v) { v.Bool(records[r].allChangesCompleted != 0); }},
      {"domains", [&](size_t r, Values& v) { IntList(v, records[r].domains); }},
  };
  return instances;
}

}  // namespace

// The records are input and output at once: the id and compiled form go in here, the call works on
// them in place, and the table then reads the same records.
int32_t RunDomains(IdList& args, const Emit& emit) {
  Kept<std::vector<QORCfgFilterableInfo>> kept;
  std::vector<QORCfgFilterableInfo>& records = *kept;
  records.resize(args.ids.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const DomainArg a = SplitDomainArg(args.ids[i]);
    records[i].plmid = QORPLMID::FromPhysicalId(QORUnicodeString(a.pid));
    // An argument without '=' gives a null pointer and a length of 0 here.
    records[i].compiledForm = QORBinary(a.compiledForm.data(), a.compiledForm.size());
  }
  // Has to wait until all the records are built, as the split parts are views into this text.
  args.Release();
  return RunOperation(
      emit, [&] { return QORCfgFilterableWebServices::GetAvailableDomains(records); },
      [&](Report& report) { report.push_back(InstanceTable(records)); });
}

int32_t RunMembers(const std::string& configurationId, const Emit& emit) {
  Kept<QOROmxOSet<QORPLMID>> members;
  return RunOperation(
      emit,
      [&] { return QORCfgGetProductConfigurationWS::GetProdConfInfo(QORUnicodeString(configurationId), *members); },
      // The set's own iteration order, nothing sorted here.
      [&](Report& report) {
        Field list = Value("members", [&](Values& v) { WriteIds(v, *members); });
        // Writes the set straight to the output, in the same order as the callback above, which
        // serves the other form.
        list.json = [&](Sink& out) { JsonIds(out, *members); };
        report.push_back(std::move(list));
      });
}

// Stores two attributes under each dictionary's pid; to have an effect on RunInfo it must come
// before it.
void FillAttributeStore(const DataSet& data) {
  for (const DemoDictionary& d : data.dictionaries) {
    QORCfgModelServices::SetAttribute(d.pid, A_name, d.name);
    QORCfgModelServices::SetAttribute(d.pid, A_MarketingName, d.marketingName);
  }
}

}  // namespace cfgnav
