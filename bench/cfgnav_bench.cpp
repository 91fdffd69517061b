// cfgnav as whole processes: the wall time and peak memory of `cfgnav members`
// (100,000 members, about 9 MB) and `cfgnav info` (175,000 entities, about
// 50 MB) against a loopback server that sends a static answer, beside a bare
// libcurl fetch making the same request (method, path and body, as the
// server saw cfgnav send them) to the same server, runs alternating.
//
// Rows: "cfgnav.members/100k" and "cfgnav.info/50MB" with "x_fetch" (median
// cfgnav time over median fetch time) and "peak_mb" (largest resident set of
// the cfgnav process, MiB), "x_fetch_hugeheap" (the same with the allocator's
// huge-page setting given in the environment; `info` on many ids starts
// itself again with that setting when it is not given, so there the
// difference is the cost of that second start), and the figures they come
// from. Each row has a twin ".after1GiB" with the same figures for runs each
// made right after a process that wrote 1 GiB of memory, cfgnav and the
// fetch alternating: the tool's cost should not depend on what the
// machine's memory was last used for.
//
// The processes are started by a small launcher forked before any answer is
// built: a child's peak resident set counts the memory of the process it was
// forked from, and the launcher's is a few megabytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORLoopback.h"
#include "bench_answers.h"
#include "bench_rows.h"

namespace {

// ---------------------------------------------------------------------------
// The launcher: reads "env\0path\0stdin\0stdout\0arg\0...\0\0" requests, answers
// with the run's wall time, peak resident set and exit status.

struct RunFigures {
  double seconds = -1;
  double systemSeconds = -1;
  long maxRssKiB = -1;
  int status = -1;
};

int g_toLauncher = -1, g_fromLauncher = -1;

bool ReadFull(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void LauncherLoop(int in, int out) {
  for (;;) {
    uint32_t size = 0;
    if (!ReadFull(in, &size, sizeof size)) _exit(0);
    std::string request(size, '\0');
    if (!ReadFull(in, &request[0], size)) _exit(0);
    std::vector<std::string> parts;
    for (size_t start = 0; start < request.size();) {
      const size_t end = request.find('\0', start);
      parts.push_back(request.substr(start, end - start));
      start = end + 1;
    }
    RunFigures f;
    if (parts.size() >= 4) {
      std::vector<char*> argv;
      for (size_t i = 4; i < parts.size(); ++i) argv.push_back(&parts[i][0]);
      argv.insert(argv.begin(), &parts[1][0]);
      argv.push_back(nullptr);
      const auto start = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        if (!parts[0].empty()) putenv(&parts[0][0]);
        const int i = open(parts[2].c_str(), O_RDONLY);
        const int o = open(parts[3].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        execv(argv[0], argv.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.systemSeconds =
            static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
        f.maxRssKiB = usage.ru_maxrss;
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    if (!WriteFull(out, &f, sizeof f)) _exit(0);
  }
}

void StartLauncher() {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    LauncherLoop(down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  g_toLauncher = down[1];
  g_fromLauncher = up[0];
}

// Runs argv with its standard input and output redirected, `env`
// ("NAME=VALUE") added to its environment when not empty.
RunFigures Launch(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                  const std::string& env = std::string()) {
  std::string request = env + '\0' + argv[0] + '\0' + in + '\0' + out + '\0';
  for (size_t i = 1; i < argv.size(); ++i) request += argv[i] + '\0';
  const uint32_t size = static_cast<uint32_t>(request.size());
  RunFigures f;
  if (g_toLauncher < 0 || !WriteFull(g_toLauncher, &size, sizeof size) ||
      !WriteFull(g_toLauncher, request.data(), request.size()) || !ReadFull(g_fromLauncher, &f, sizeof f))
    return RunFigures();
  return f;
}

// ---------------------------------------------------------------------------
// A loopback server answering every request with one static answer, sent
// from a memory file with sendfile, as static web servers send files: with
// curl it answers at least as fast as such a server does on loopback.

class StaticServer {
 public:
  explicit StaticServer(const std::string& body)
      : _response(QORJsonResponse(200, body, "OK")),
        _file(FileResponse(memfd_create("answer", MFD_CLOEXEC))),
        _listener([this](int c, int) { Serve(c); }) {}
  ~StaticServer() {
    _listener.Stop();
    if (_file >= 0) close(_file);
  }
  std::string Url() const { return _listener.Url(); }
  // Keeps the next request's method, target and body.
  void KeepNextRequest() { _keep = true; }
  // The kept request: "METHOD TARGET", and the body.
  std::string RequestLine() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requestLine;
  }
  std::string RequestBody() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requestBody;
  }

 private:
  // Reads the request (head and body, by Content-Length), then sends the
  // answer.
  void Serve(int c) {
    const int room = 4 << 20;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    QORRawRequest req = QORReadRawRequest(c);
    if (!req.complete) return;
    if (_keep.exchange(false)) {
      std::lock_guard<std::mutex> lock(_mutex);
      _requestLine = req.method + " " + req.target;
      _requestBody = std::move(req.body);
    }
    size_t sent = 0;
    if (_file >= 0) {
      off_t at = 0;
      while (sent < _response.size()) {
        const ssize_t n = sendfile(c, _file, &at, _response.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
    QORSendAll(c, _response.data() + sent, _response.size() - sent);
  }
  // The response in the memory file, or -1 where it cannot be kept there.
  int FileResponse(int file) const {
    if (file >= 0 && !WriteFull(file, _response.data(), _response.size())) {
      close(file);
      return -1;
    }
    return file;
  }

  std::string _response;
  int _file = -1;  // the response, for sendfile
  std::atomic<bool> _keep{false};
  mutable std::mutex _mutex;  // over the kept request
  std::string _requestLine, _requestBody;
  QORLoopbackListener _listener;  // last: stopped before what Serve uses
};

// ---------------------------------------------------------------------------
// The bare fetch, run as this executable with --fetch URL METHOD BODY-FILE:
// one libcurl request into memory, reserved from the announced length as any
// client that keeps the answer would (and as the library's transport does).
// A POST sends the file's bytes as its body, without the "Expect" round trip
// (the library's transport skips it too).

// The answer's room: one mapping of the announced length, on huge pages
// where the system gives them on request, so that filling it takes a few
// hundred page faults rather than one per 4 KiB.
struct Received {
  CURL* curl;
  char* room = nullptr;
  size_t capacity = 0, size = 0;
  ~Received() {
    if (room) munmap(room, capacity);
  }
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  Received& r = *static_cast<Received*>(user);
  const size_t n = size * count;
  if (!r.room) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(r.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return 0;
    r.capacity = (static_cast<size_t>(length) + (2u << 20) - 1) & ~((2u << 20) - 1);
    void* room = mmap(nullptr, r.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return 0;
    madvise(room, r.capacity, MADV_HUGEPAGE);
    r.room = static_cast<char*>(room);
  }
  if (n > r.capacity - r.size) return 0;
  std::memcpy(r.room + r.size, data, n);
  r.size += n;
  return n;
}

int Fetch(const char* url, const char* method, const char* bodyFile) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Received r{curl_easy_init()};
  curl_easy_setopt(r.curl, CURLOPT_URL, url);
  std::string body;
  curl_slist* headers = nullptr;
  if (std::strcmp(method, "POST") == 0) {
    std::ifstream in(bodyFile, std::ios::binary | std::ios::ate);
    body.resize(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(&body[0], static_cast<std::streamsize>(body.size()));
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(r.curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(r.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(r.curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  const CURLcode rc = curl_easy_perform(r.curl);
  long status = 0;
  curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(r.curl);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && status == 200 && r.size > 0 ? 0 : 1;
}

// With --touch MIB: writes every page of MIB mebibytes, then exits, leaving
// the machine's memory as another process's recent use leaves it.
int Touch(const char* mebibytes) {
  const size_t size = static_cast<size_t>(std::strtoul(mebibytes, nullptr, 10)) << 20;
  void* room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return 1;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page)) static_cast<volatile char*>(room)[at] = 1;
  return 0;
}

// With --serve FILE: the static server alone, answering with the file's
// bytes until stopped, to compare its speed with another server by hand.
int Serve(const char* file) {
  std::ifstream in(file, std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StaticServer server(answer);
  std::printf("%s\n", server.Url().c_str());
  std::fflush(stdout);
  for (;;) pause();
}

// ---------------------------------------------------------------------------

std::string g_self;
std::string g_dir;

struct Row {
  std::string name;
  std::map<std::string, double> figures;
};
std::vector<Row> g_rows;

struct Workload {
  std::string answer;
  std::string idsFile;            // empty for none
  std::vector<std::string> args;  // after --server URL
  double fetchGoal = 5;           // largest accepted x_fetch
};

// The heap on huge pages (glibc's malloc asks for them with madvise), set
// before the tool starts rather than by the tool's own second start.
constexpr const char* kHugeHeap = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";

// The figures of one row from its runs.
Row MakeRow(const std::string& name, const Workload& w, const StaticServer& server,
            const std::vector<double>& toolTimes, const std::vector<double>& fetchTimes,
            const std::vector<double>& toolPeaks, const std::vector<double>& fetchPeaks,
            const std::vector<double>& toolSystem) {
  const double answerMiB = static_cast<double>(w.answer.size()) / (1024.0 * 1024.0);
  Row row;
  row.name = name;
  row.figures["x_fetch"] = QORBenchMedian(toolTimes, -1) / QORBenchMedian(fetchTimes, -1);
  row.figures["peak_mb"] = *std::max_element(toolPeaks.begin(), toolPeaks.end());
  row.figures["peak_goal_mb"] = 4 * answerMiB + 16;
  row.figures["x_fetch_goal"] = w.fetchGoal;
  row.figures["cfgnav_s"] = QORBenchMedian(toolTimes, -1);
  row.figures["cfgnav_sys_s"] = QORBenchMedian(toolSystem, -1);
  row.figures["fetch_s"] = QORBenchMedian(fetchTimes, -1);
  row.figures["fetch_peak_mb"] = QORBenchMedian(fetchPeaks, -1);
  row.figures["answer_mb"] = answerMiB;
  row.figures["request_mb"] = static_cast<double>(server.RequestBody().size()) / (1024.0 * 1024.0);
  row.figures["runs"] = static_cast<double>(toolTimes.size());
  return row;
}

// The memory the process run before each timed run of the ".after1GiB" rows
// touches.
constexpr const char* kTouchMiB = "1024";

// Per iteration, in turn: cfgnav, the bare fetch and cfgnav with a huge-page
// heap, on memory no large process has just used. Then as many pairs of
// cfgnav and the bare fetch, each run right after a process that touched
// 1 GiB; they come after all of the others because memory freed that way
// changes what fresh pages cost for seconds after, which would leak into
// the next quiet run. One untimed pair first, whose cfgnav output is
// checked.
void RunWorkload(benchmark::State& state, const std::string& rowName, const Workload& w) {
  StaticServer server(w.answer);
  const std::string in = w.idsFile.empty() ? "/dev/null" : w.idsFile;
  std::vector<std::string> tool = {CFGNAV_BINARY, "--no-progress", "--server", server.Url()};
  tool.insert(tool.end(), w.args.begin(), w.args.end());

  const std::string checked = g_dir + "/out.json";
  server.KeepNextRequest();
  const RunFigures first = Launch(tool, in, checked);
  // The fetch repeats the request cfgnav made.
  const std::string line = server.RequestLine();
  const std::string method = line.substr(0, line.find(' ')), target = line.substr(line.find(' ') + 1);
  const std::string bodyFile = g_dir + "/body";
  std::ofstream(bodyFile, std::ios::binary) << server.RequestBody();
  const std::vector<std::string> fetch = {g_self, "--fetch", server.Url() + target, method, bodyFile};
  std::string head(64, '\0');
  {
    std::ifstream out(checked);
    out.read(&head[0], 64);
    head.resize(static_cast<size_t>(out.gcount()));
  }
  unlink(checked.c_str());
  if (first.status != 0 || head.rfind("{\"rc\":\"S_OK\",\"code\":0,", 0) != 0 ||
      Launch(fetch, in, "/dev/null").status) {
    state.SkipWithError("cfgnav or the fetch failed");
    for (auto _ : state) {
    }
    return;
  }
  const std::vector<std::string> touch = {g_self, "--touch", kTouchMiB};
  std::vector<double> toolTimes, fetchTimes, toolPeaks, fetchPeaks, toolSystem, hugeTimes;
  std::vector<double> afterTool, afterFetch, afterToolPeaks, afterFetchPeaks, afterToolSystem;
  for (auto _ : state) {
    const RunFigures t = Launch(tool, in, "/dev/null");
    const RunFigures f = Launch(fetch, in, "/dev/null");
    const RunFigures h = Launch(tool, in, "/dev/null", kHugeHeap);
    if (t.status != 0 || f.status != 0 || h.status != 0) state.SkipWithError("a run failed");
    hugeTimes.push_back(h.seconds);
    toolTimes.push_back(t.seconds);
    fetchTimes.push_back(f.seconds);
    toolSystem.push_back(t.systemSeconds);
    toolPeaks.push_back(static_cast<double>(t.maxRssKiB) / 1024.0);
    fetchPeaks.push_back(static_cast<double>(f.maxRssKiB) / 1024.0);
    state.SetIterationTime(t.seconds);
  }
  for (size_t i = 0; i < toolTimes.size(); ++i) {
    const bool touched1 = Launch(touch, "/dev/null", "/dev/null").status == 0;
    const RunFigures at = Launch(tool, in, "/dev/null");
    const bool touched2 = Launch(touch, "/dev/null", "/dev/null").status == 0;
    const RunFigures af = Launch(fetch, in, "/dev/null");
    if (at.status != 0 || af.status != 0 || !touched1 || !touched2) state.SkipWithError("a run failed");
    afterTool.push_back(at.seconds);
    afterFetch.push_back(af.seconds);
    afterToolSystem.push_back(at.systemSeconds);
    afterToolPeaks.push_back(static_cast<double>(at.maxRssKiB) / 1024.0);
    afterFetchPeaks.push_back(static_cast<double>(af.maxRssKiB) / 1024.0);
  }
  Row row = MakeRow(rowName, w, server, toolTimes, fetchTimes, toolPeaks, fetchPeaks, toolSystem);
  row.figures["x_fetch_hugeheap"] = QORBenchMedian(hugeTimes, -1) / QORBenchMedian(fetchTimes, -1);
  Row after = MakeRow(rowName + ".after1GiB", w, server, afterTool, afterFetch, afterToolPeaks, afterFetchPeaks,
                      afterToolSystem);
  for (const auto& f : row.figures) state.counters[f.first] = f.second;
  for (const auto& f : after.figures) state.counters["after1GiB." + f.first] = f.second;
  g_rows.push_back(row);
  g_rows.push_back(after);
}

void BM_CfgnavMembers(benchmark::State& state) {
  static const Workload w{QORBenchMembersAnswer(100000), "", {"members", "PC1"}, 3};
  RunWorkload(state, "cfgnav.members/100k", w);
}
BENCHMARK(BM_CfgnavMembers)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CfgnavInfo(benchmark::State& state) {
  static Workload w;
  if (w.answer.empty()) {
    const int nbEnt = 175000;
    std::string ids;
    for (int i = 0; i < nbEnt; ++i) ids += QORBenchPid('E', i) + "\n";
    w.answer = QORBenchInfoAnswer(nbEnt);
    w.idsFile = g_dir + "/ids.txt";
    std::ofstream(w.idsFile) << ids;
    w.args = {"info", "--ids-from", w.idsFile};
  }
  RunWorkload(state, "cfgnav.info/50MB", w);
}
BENCHMARK(BM_CfgnavInfo)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rows, figures in name order, to the rows file and standard output.
void WriteRows() {
  std::vector<QORBenchRow> rows;
  for (const Row& r : g_rows) rows.push_back({r.name, {r.figures.begin(), r.figures.end()}});
  QORBenchWriteRowsFile("cfgnav_bench", rows);
  std::fputs(QORBenchRowsJson(rows).c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) return Fetch(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--touch") == 0) return Touch(argv[2]);
  // Before anything large exists in this process.
  StartLauncher();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  char dir[] = "/tmp/cfgnav-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_dir = dir;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  WriteRows();
  unlink((g_dir + "/ids.txt").c_str());
  unlink((g_dir + "/body").c_str());
  rmdir(g_dir.c_str());
  close(g_toLauncher);
  return 0;
}
