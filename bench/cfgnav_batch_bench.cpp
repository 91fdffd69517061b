// cfgnav over many ids: 2,000 is-unique calls against a loopback server that
// answers each after 2 ms, made over 16 connections at once and made one
// after another, side by side in each iteration. x_seq is the time of the
// first over the time of the second (the ideal is 1/16).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QORLoopback.h"
#include "bench_rows.h"

// Times whole runs of an external tool against an in-process server whose fixed delay dominates
// each call, so the figures show how well calls overlap rather than how fast answers are parsed.
// The benchmark function owns the server and an id file for its whole duration, and starts the
// tool twice per iteration, once per parallelism setting. Its medians go into a global row, which
// main writes out only after the benchmarks have run.
extern char** environ;

namespace {

constexpr int kCalls = 2000;
// Sets the floor of a run: 2000 calls one after another wait at least 4 s, while 16 at once wait
// about 2000 / 16 * 2 ms = 0.25 s.
constexpr int kAnswerDelayMs = 2;

// A keep-alive HTTP/1.1 server on 127.0.0.1, one thread per connection,
// that answers every request with "{}" after kAnswerDelayMs.
class SlowServer {
 public:
  SlowServer() {
    _fd = QORListenOnLoopback(_port, 128);
    if (_fd < 0) return;
    _accepting = std::thread([this] { Accept(); });
  }
  ~SlowServer() {
    // The order matters: once the accepting thread is joined nothing can add to _connections, so
    // the loop can walk it without a lock. Both thread loops poll with a timeout, so they notice
    // _stop without any traffic.
    _stop = true;
    if (_accepting.joinable()) _accepting.join();
    for (std::thread& t : _connections) t.join();
    close(_fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port); }

 private:
  void Accept() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) _connections.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::string data;
    char buffer[8192];
    while (!_stop) {
      // Buffered data is searched before reading again, so a request split over several reads is
      // completed and one that arrived with its predecessor is still answered.
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        data.erase(0, end + 4);  // the requests are GETs without a body
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerDelayMs));
        // MSG_NOSIGNAL turns a connection closed by the client into an error here instead of a
        // SIGPIPE that would end the benchmark process.
        if (send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    close(c);
  }

  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _accepting;
  std::vector<std::thread> _connections;  // touched by the accepting thread only until the stop
};

// Runs the tool with its output to /dev/null: seconds, or -1 when it failed.
double RunTool(const std::vector<std::string>& args) {
  // The pointers borrow from `args`, which outlives the spawn; the list must end with a null
  // pointer.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A nonzero exit or death by a signal counts as failure, so its time never enters the medians.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::vector<QORBenchRow> g_rows;

void BM_CfgnavBatch(benchmark::State& state) {
  SlowServer server;
  char path[] = "/tmp/cfgnav-batch-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  {
    std::ofstream ids(path);
    for (int i = 0; i < kCalls; ++i) ids << "ENT-" << i << "\n";
  }
  auto tool = [&](const char* parallel) {
    return std::vector<std::string>{CFGNAV_BINARY, "--server",  server.Url(), "--parallel",
                                    parallel,      "is-unique", "--ids-from", path};
  };
  std::vector<double> parallelTimes, sequentialTimes;
  for (auto _ : state) {
    const double p = RunTool(tool("16")), s = RunTool(tool("1"));
    if (p < 0 || s < 0) {
      state.SkipWithError("cfgnav failed");
      break;
    }
    parallelTimes.push_back(p);
    sequentialTimes.push_back(s);
    state.SetIterationTime(p);
  }
  unlink(path);
  // Without samples both medians would be -1 and their ratio a plausible-looking 1, so no row is
  // made.
  if (parallelTimes.empty()) return;
  QORBenchRow row{"cfgnav.batch/2k", {}};
  // A ratio of medians, not a median of per-iteration ratios: 0.3 s over 4.5 s gives about 0.067.
  row.figures = {{"x_seq", QORBenchMedian(parallelTimes, -1) / QORBenchMedian(sequentialTimes, -1)},
                 {"x_seq_goal", 0.1},
                 {"parallel_s", QORBenchMedian(parallelTimes, -1)},
                 {"sequential_s", QORBenchMedian(sequentialTimes, -1)},
                 {"calls", kCalls},
                 {"runs", static_cast<double>(parallelTimes.size())}};
  for (const auto& f : row.figures) state.counters[f.first] = f.second;
  g_rows.push_back(row);
}
BENCHMARK(BM_CfgnavBatch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QORBenchWriteRowsFile("cfgnav_batch_bench", g_rows);
  std::fputs(QORBenchRowsJson(g_rows).c_str(), stdout);
  return 0;
}
