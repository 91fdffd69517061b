// The JSON facility beside the libraries under it, timed in adjacent pairs:
//   walk.*   every value the list form of GetInfo reads, from one 10 MB
//            answer, read directly on simdjson and through QOROmxAny; each
//            text is copied into a QORUnicodeString on both sides.
//   write.*  the GetAvailableDomains request body for 100,000 instances,
//            built with RapidJSON's writer into one buffer and through
//            QOROmxJsonObject / QOROmxJsonArray, each side's text handed
//            over as a QORUnicodeString.
// The facility's row carries x_direct: its median over the direct one's.
// The direct writer as the references use it: RapidJSON copies runs of
// text that need no escape sixteen bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "QORCfgInfraServices.h"
#include "QOROmxJson.h"
#include "bench_answers.h"
#include "bench_support.h"

namespace {

// The steady clock never runs backwards, so a change of the system time cannot produce a negative
// duration.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Page faults this thread has taken so far: a side that writes into fresh
// pages pays the kernel for clearing them, which its time includes.
double Faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// What a walk read: the number of texts and their total length, the same on
// both sides when both read the same values.
struct Tally {
  size_t texts = 0;
  size_t bytes = 0;
  bool ok = true;
  // ok takes part in the comparison, so a walk that met a missing or mistyped value never equals
  // one that read everything.
  bool operator==(const Tally& o) const { return texts == o.texts && bytes == o.bytes && ok == o.ok; }
  void Add(const QORUnicodeString& s) {
    ++texts;
    bytes += s.Size();
  }
};

// ---------------------------------------------------------------------------
// Walk, directly on simdjson.

void DirectList(simdjson::dom::element object, const char* key, QORUnicodeString& text, Tally& tally) {
  // An absent key and a value that is not an array both end here: the tally is marked and nothing
  // of the list is counted.
  simdjson::dom::array list;
  if (object[key].get(list) != simdjson::SUCCESS) {
    tally.ok = false;
    return;
  }
  for (simdjson::dom::element e : list) {
    // On a value that is not a string, s stays empty and is still counted. The count then stays in
    // step with the number of elements, and ok records the failure.
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) tally.ok = false;
    // Reuses the caller's string for each element instead of constructing one; FacilityList does
    // the same, so the copying costs stay comparable.
    text.Assign(s);
    tally.Add(text);
  }
}

// Each element's `name` member as text, then its list member `list`.
void DirectSection(simdjson::dom::element root, const char* section, const char* name, const char* list, Tally& tally) {
  simdjson::dom::array elements;
  if (root[section].get(elements) != simdjson::SUCCESS) {
    tally.ok = false;
    return;
  }
  QORUnicodeString text;
  for (simdjson::dom::element e : elements) {
    std::string_view s;
    if (e[name].get(s) != simdjson::SUCCESS) tally.ok = false;
    // A new string for each element, matched by the one constructed per element in
    // FacilitySection, so both walks carry the same construction cost.
    QORUnicodeString value(s);
    tally.Add(value);
    // A null list name stands for a section whose elements have no list to read, as with
    // referencesInfo.
    if (list) DirectList(e, list, text, tally);
  }
}

// The sections and member names must stay the same as in FacilityWalk. BM_Walk compares the two
// tallies before it times anything and stops if they differ.
Tally DirectWalk(simdjson::dom::element root) {
  Tally tally;
  DirectSection(root, "contextInfo", "modelPID", "contextOf", tally);
  DirectSection(root, "referencesInfo", "pid", nullptr, tally);
  DirectSection(root, "enabledCriteria", "criteriaName", "activatedFor", tally);
  return tally;
}

// ---------------------------------------------------------------------------
// Walk, through the facility, as the operation reads.

void FacilityList(const QOROmxAny& object, const char* key, QORUnicodeString& text, Tally& tally) {
  QOROmxAny list;
  // A result other than S_OK counts as missing, even a success code. TryGetString below is held to
  // the looser test, where just negative codes fail.
  if (object.MapGetValue(QOROmxKeyString(key), list) != S_OK) {
    tally.ok = false;
    return;
  }
  const int n = list.Size();
  // The facility numbers array elements from 1, so the loop runs to n inclusive.
  for (int m = 1; m <= n; ++m) {
    if (list[m].TryGetString(text) < 0) tally.ok = false;
    tally.Add(text);
  }
}

void FacilitySection(const QOROmxAny& root, const char* section, const char* name, const char* list, Tally& tally) {
  QOROmxAny elements;
  if (root.MapGetValue(QOROmxKeyString(section), elements) != S_OK) {
    tally.ok = false;
    return;
  }
  QORUnicodeString text;
  // One holder serves all elements; each lookup overwrites it, so its text has to be read before
  // the next lookup.
  QOROmxAny member;
  const int n = elements.Size();
  for (int k = 1; k <= n; ++k) {
    const QOROmxAny e = elements[k];
    QORUnicodeString value;
    if (e.MapGetValue(QOROmxKeyString(name), member) != S_OK || member.TryGetString(value) < 0) tally.ok = false;
    tally.Add(value);
    if (list) FacilityList(e, list, text, tally);
  }
}

Tally FacilityWalk(const QOROmxAny& root) {
  Tally tally;
  FacilitySection(root, "contextInfo", "modelPID", "contextOf", tally);
  FacilitySection(root, "referencesInfo", "pid", nullptr, tally);
  FacilitySection(root, "enabledCriteria", "criteriaName", "activatedFor", tally);
  return tally;
}

// Times `direct` and `facility` in adjacent pairs, one pair per iteration,
// and writes both rows.
template <class Direct, class Facility>
void Paired(benchmark::State& state, const std::string& what, const std::string& size, double goal, Direct direct,
            Facility facility) {
  std::vector<double> directTimes, facilityTimes, ratios, directFaults, facilityFaults;
  for (auto _ : state) {
    const double before = Faults();
    const double d = direct();
    const double between = Faults();
    const double f = facility();
    directFaults.push_back(between - before);
    facilityFaults.push_back(Faults() - between);
    directTimes.push_back(d);
    facilityTimes.push_back(f);
    ratios.push_back(f / d);
    state.SetIterationTime(f);
  }
  const double ratio = QORBenchMedian(ratios, -1);
  const double pairs = static_cast<double>(ratios.size());
  const double dFaults = QORBenchMedian(directFaults, -1), fFaults = QORBenchMedian(facilityFaults, -1);
  state.counters["x_direct"] = ratio;
  state.counters["faults"] = fFaults;
  state.counters["direct_faults"] = dFaults;
  QORBenchWriteRow({what + ".direct/" + size,
                    {{"op_ms", QORBenchMedian(directTimes, -1) * 1e3}, {"faults", dFaults}, {"pairs", pairs}}});
  QORBenchWriteRow({what + ".facility/" + size,
                    {{"op_ms", QORBenchMedian(facilityTimes, -1) * 1e3},
                     {"x_direct", ratio},
                     {"faults", fFaults},
                     {"pairs", pairs},
                     {"goal_x_direct", goal}}});
}

void BM_Walk(benchmark::State& state) {
  const std::string answer = QORBenchInfoAnswer(35000);  // about 10 MB
  simdjson::dom::parser parser;
  simdjson::padded_string padded(answer);
  simdjson::dom::element direct;
  QORUnicodeString text(answer);
  QOROmxAny root;
  if (parser.parse(padded).get(direct) != simdjson::SUCCESS || QOROmxJson().parse(QOROmxUTF8String(text), root) != S_OK)
    return state.SkipWithError("the answer does not parse");
  const Tally expected = DirectWalk(direct);
  if (!expected.ok || !(FacilityWalk(root) == expected)) return state.SkipWithError("the walks read different values");
  Tally seen;
  Paired(
      state, "walk", "10MB", 1.1,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        seen = DirectWalk(direct);
        benchmark::DoNotOptimize(seen);
        return Seconds(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        seen = FacilityWalk(root);
        benchmark::DoNotOptimize(seen);
        return Seconds(start);
      });
}
BENCHMARK(BM_Walk)->Iterations(101)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Write: {"version":"2.0","withCompiledForm":true,"pidList":[{"physicalID":
// ..,"compiledForm":..},..]}

struct Instance {
  QORUnicodeString pid, compiledForm;
};

// Prepares the inputs before timing, so neither side pays for making ids or for converting the
// binary form to text. The number in each compiled form makes the entries differ and grow slightly
// longer with the index.
std::vector<Instance> Instances(int n) {
  std::vector<Instance> instances(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    instances[static_cast<size_t>(i)].pid = QORUnicodeString(QORBenchPhysicalId(static_cast<uint64_t>(i)));
    QORCfgTypesConversionServices::ConvertBinaryToString(QORBinary(std::string("compiled form ") + std::to_string(i)),
                                                         instances[static_cast<size_t>(i)].compiledForm);
  }
  return instances;
}

// The member order here has to match FacilityBody, since BM_Write compares the two bodies as whole
// texts.
QORUnicodeString DirectBody(const std::vector<Instance>& instances) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto string = [&writer](const QORUnicodeString& s) {
    // Passing the length spares the writer a search for the terminating zero.
    writer.String(s.View().data(), static_cast<rapidjson::SizeType>(s.Size()));
  };
  writer.StartObject();
  writer.Key("version");
  writer.String("2.0");
  writer.Key("withCompiledForm");
  writer.Bool(true);
  writer.Key("pidList");
  writer.StartArray();
  for (const Instance& instance : instances) {
    writer.StartObject();
    writer.Key("physicalID");
    string(instance.pid);
    writer.Key("compiledForm");
    string(instance.compiledForm);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  // The buffer is local, so its text is copied out. That copy belongs to the measured work,
  // because both sides must end with a QORUnicodeString.
  return QORUnicodeString(std::string(buffer.GetString(), buffer.GetSize()));
}

// As the operation writes it: its keys made once, one entry object reused,
// the list gone before the body's text is taken (the text is then made in
// the list's memory).
void PutEntries(QOROmxJsonObject& body, const std::vector<Instance>& instances) {
  const QOROmxKeyString physicalId("physicalID"), compiledForm("compiledForm");
  const QOROmxJsonObject empty;
  QOROmxJsonObject entry;
  QOROmxJsonArray pidList;
  for (const Instance& instance : instances) {
    entry = empty;
    entry.PutString(physicalId, instance.pid);
    entry.PutString(compiledForm, instance.compiledForm);
    pidList.PutObject(entry);
    if (pidList.Size() == 1) pidList.Reserve((pidList.TextSize() + pidList.TextSize() / 4 + 1) * instances.size());
  }
  body.PutBoolean(QOROmxKeyString("withCompiledForm"), true);
  body.PutJsonArray(QOROmxKeyString("pidList"), pidList);
}

QORUnicodeString FacilityBody(const std::vector<Instance>& instances) {
  QOROmxJsonObject body;
  body.PutString(QOROmxKeyString("version"), "2.0");
  PutEntries(body, instances);
  return body.TakeString();
}

void BM_Write(benchmark::State& state) {
  const std::vector<Instance> instances = Instances(static_cast<int>(state.range(0)));
  // Runs both writers once untimed and requires identical texts, so the ratio is taken over equal
  // output.
  if (DirectBody(instances) != FacilityBody(instances)) return state.SkipWithError("the bodies differ");
  QORUnicodeString body;
  Paired(
      state, "write", std::to_string(state.range(0) / 1000) + "k", 1.3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        // Both sides assign to the same string inside the timed span, so dropping the previous
        // body is charged to each alike.
        body = DirectBody(instances);
        benchmark::DoNotOptimize(body);
        return Seconds(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        body = FacilityBody(instances);
        benchmark::DoNotOptimize(body);
        return Seconds(start);
      });
}
BENCHMARK(BM_Write)->Arg(100000)->Iterations(31)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
