// Memory a call adds while it reads a large answer of tiny values: each
// shape, 32 MiB of it under the member that the operation walks, through
// every operation. The bound is 16 times the answer plus 64 MiB of peak
// resident memory, measured in a child process per case so that no earlier
// case's memory is counted or reused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgFilterableWebServices.h"
#include "QORCfgGetProductConfigurationWS.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"
#include "QORTestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_RSS_MEANINGLESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QOR_RSS_MEANINGLESS 1
#endif
#endif

namespace {

constexpr size_t kAnswerBytes = size_t(32) << 20;

// A JSON array of `item` repeated up to about kAnswerBytes.
std::string ArrayOf(const std::string& item) {
  std::string s = "[";
  s.reserve(kAnswerBytes + item.size() + 2);
  while (s.size() + item.size() + 1 < kAnswerBytes) {
    s += item;
    s += ',';
  }
  s += item;
  return s + "]";
}

struct Shape {
  const char* name;
  std::string item;
};

std::vector<Shape> Shapes() {
  const std::string nested = std::string(64, '[') + std::string(64, ']');
  return {{"objects", "{}"}, {"arrays", "[]"}, {"numbers", "0"}, {"strings", "\"\""}, {"nested arrays", nested}};
}

QORListValQORPLMID Pids() {
  QORListValQORPLMID list;
  for (const char* pid : {"P1", "P2"}) list.Append(QORPLMID::FromPhysicalId(pid));
  return list;
}

struct Operation {
  const char* name;
  std::function<std::string(const std::string&)> answer;  // the shape's array placed in the answer
  std::function<void()> run;
  const char* member = "";  // which of several walked members holds the shape
};

const char* const kInfoSections[] = {"contextInfo", "referencesInfo", "enabledCriteria", "xRevisionContent"};

// Both forms of GetInfo with the shape under `section`.
std::vector<Operation> InfoOperations(const char* section) {
  std::vector<Operation> ops;
  auto getInfoVector = [] {
    std::vector<QORCfgConfiguredEntityInfo> entities;
    std::vector<QORCfgDictionaryInfo> dictionaries;
    QORCfgConfiguredEntityWebServices::GetInfo(Pids(), entities, dictionaries);
  };
  auto getInfoList = [] {
    QORListValQORCfgConfiguredEntityInfo entities;
    QORListValQORCfgDictionaryInfo dictionaries;
    QORCfgConfiguredEntityWebServices::GetInfo(Pids(), entities, dictionaries);
  };
  // The section of GetInfo that holds the shape; the others are empty.
  auto answer = [section](const std::string& a) {
    std::string s = "{";
    for (const char* other : kInfoSections)
      s += std::string(s.size() > 1 ? "," : "") + "\"" + other + "\":" + (other == section ? a : "[]");
    return s + "}";
  };
  ops.push_back({"GetInfo vector form", answer, getInfoVector, section});
  ops.push_back({"GetInfo list form", answer, getInfoList, section});
  return ops;
}

// Every operation; GetInfo with the shape under `section`.
std::vector<Operation> Operations(const char* section) {
  static QORStandInObject object(QORPLMID::FromPhysicalId("P1"));
  auto filterable = [] {
    std::vector<QORCfgFilterableInfo> records(2);
    records[0].plmid = QORPLMID::FromPhysicalId("P1");
    records[1].plmid = QORPLMID::FromPhysicalId("P2");
    return records;
  };
  std::vector<Operation> ops = InfoOperations(section);
  const std::vector<Operation> others = {
      {"IsUnique", [](const std::string& a) { return "{\"isUniqueInDB\":" + a + "}"; },
       [] {
         unsigned char flag = 0;
         QORCfgConfiguredEntityWebServices::IsUnique(&object, flag);
       }},
      {"HasConfigurationRevisions", [](const std::string& a) { return "{\"hasConfigurationRevision\":" + a + "}"; },
       [] {
         unsigned char flag = 0;
         QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, flag);
       }},
      {"GetDictionaries",
       [](const std::string& a) {
         return "{\"isConfigured\":\"true\",\"contexts\":{\"content\":{\"results\":" + a + "}}}";
       },
       [] {
         QORListValQORPLMID dictionaries;
         QORCfgConfiguredEntityWebServices::GetDictionaries(object.Id(), dictionaries);
       }},
      {"InstancesBelongToFrozenEvolution", [](const std::string& a) { return "{\"resources\":" + a + "}"; },
       [] {
         QORListValQORBoolean flags;
         QORCfgFilterableWebServices::InstancesBelongToFrozenEvolution(Pids(), flags);
       }},
      {"GetAvailableDomains",
       [](const std::string& a) { return "{\"status\":\"Success\",\"availableDomains\":" + a + "}"; },
       [filterable] {
         std::vector<QORCfgFilterableInfo> records = filterable();
         QORCfgFilterableWebServices::GetAvailableDomains(records);
       }},
      {"GetProdConfInfo", [](const std::string& a) { return "{\"member\":" + a + "}"; },
       [] {
         QOROmxOSet<QORPLMID> members;
         QORCfgGetProductConfigurationWS::GetProdConfInfo("PC1", members);
       }},
  };
  ops.insert(ops.end(), others.begin(), others.end());
  // The member readers alone, as GetProdConfInfo makes them.
  ops.push_back({"JIStream::ReadObjects", [](const std::string& a) { return "{\"member\":" + a + "}"; },
                 [] {
                   QORUnicodeString answer;
                   QORCfgWebServices::CallWebService("POST", "/x", "{}", answer);
                   JSON::JIStream reader;
                   if (reader.Parse(answer, true)) reader.ReadObjects("member");
                 }});
  return ops;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

// A case running in a child process, which reports the peak resident growth
// of `run` in bytes (-1 when it cannot be measured) through a pipe.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string name;
  long long bound = 0;
};

Child Start(const std::function<void()>& run) {
  Child child;
  int fds[2];
  if (pipe(fds) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    close(fds[0]);
    long long growth = -1;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
    const long before = StatusKiB("VmRSS");
    run();
    const long peak = StatusKiB("VmHWM");
    if (before >= 0 && peak >= 0) growth = (peak - before) * 1024LL;
    const ssize_t w = write(fds[1], &growth, sizeof growth);
    _exit(w == sizeof growth ? 0 : 1);
  }
  close(fds[1]);
  child.fd = fds[0];
  return child;
}

long long Finish(const Child& child) {
  long long growth = -1;
  if (child.pid < 0 || read(child.fd, &growth, sizeof growth) != sizeof growth) growth = -1;
  if (child.fd >= 0) close(child.fd);
  int status = 0;
  if (child.pid > 0) waitpid(child.pid, &status, 0);
  return growth;
}

class AnswerMemoryTest : public QORPlatformTest {};

// A few cases at once keep the test short; each child has its own memory.
TEST_F(AnswerMemoryTest, CallGrowsWithinSixteenTimesTheAnswer) {
#ifdef QOR_RSS_MEANINGLESS
  GTEST_SKIP() << "resident memory is not the program's own under a sanitizer";
#endif
  constexpr size_t kAtOnce = 4;
  std::vector<Child> running;
  auto finishOne = [&running] {
    const Child child = running.front();
    running.erase(running.begin());
    const long long growth = Finish(child);
    ASSERT_GE(growth, 0) << child.name << ": not measured";
    std::printf("%-60s %5lld MiB (bound %lld MiB)\n", child.name.c_str(), growth >> 20, child.bound >> 20);
    EXPECT_LE(growth, child.bound) << child.name << ": " << (growth >> 20) << " MiB";
  };
  // Each shape goes under another section of GetInfo, so that all are walked.
  const std::vector<Shape> shapes = Shapes();
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = shapes[i];
    const std::string array = ArrayOf(shape.item);
    for (const Operation& op : Operations(kInfoSections[i % 4])) {
      const std::string answer = op.answer(array);
      transport->SetDefault(answer);
      Child child = Start(op.run);
      child.name = std::string(op.name) + " " + op.member + ", " + shape.name;
      child.bound = 16LL * static_cast<long long>(answer.size()) + (64LL << 20);
      running.push_back(child);
      if (running.size() == kAtOnce) finishOne();
    }
  }
  while (!running.empty()) finishOne();
  transport->SetDefault("");
}

}  // namespace
