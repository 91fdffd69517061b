// The HTTP transport against a loopback server, side by side in one run:
//   fetch/50MB       the library's fetch of a 50 MB answer (as an operation
//                    makes it: call, then release) over a bare libcurl
//                    easy-handle loop into a reused buffer ("x_curl"), and
//                    the same inside a call scope never cancelled
//                    ("x_curl_scope");
//   fetch.gzip/50MB  the same answer sent gzip-encoded: bytes on the wire and
//                    time over the plain fetch ("x_plain");
//   fetch.cut/64MB   peak resident memory of an answer of unknown length cut
//                    at a 64 MiB limit, over the limit ("x_limit");
//   fetch.cookies    microseconds per small call on a kept-alive connection,
//                    wall and the calling thread's CPU ("_cpu_us"), for a
//                    transport no cookie was ever set for ("none"), one that
//                    sends a session cookie with each request ("session",
//                    "x_session_cpu" over none), and one whose every answer
//                    sets a new cookie ("renewed");
//   cancel.latency   the time from Cancel() to the operation's return, median
//                    and maximum per phase of the exchange ("max_ms" over
//                    all phases).
// Each figure is a median of interleaved fetches. With QOR_BENCH_ROWS_DIR set
// the rows go to $QOR_BENCH_ROWS_DIR/fetch_bench.json.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCancelPhases.h"
#include "QORCfgWebServices.h"
#include "QORDeflate.h"
#include "QORHttplibServer.h"
#include "QORWebCallScope.h"
#include "bench_rows.h"

namespace {

constexpr size_t kAnswerBytes = 50u * 1000 * 1000;
constexpr size_t kCutLimit = size_t(64) << 20;
constexpr size_t kCutAnswerBytes = 100u * 1000 * 1000;

// A JSON answer of about `bytes` bytes, like the multi-entity answers.
std::string Answer(size_t bytes) {
  std::string s = "{\"items\":[";
  s.reserve(bytes + 256);
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += "{\"pid\":\"PID" + std::to_string(1000000 + i) + "\",\"flag\":\"YES\",\"list\":[\"A" + std::to_string(i) +
         "\",\"B\"]}";
  }
  return s + "]}";
}

std::string Gzip(const std::string& text) { return QORDeflate(text, Z_DEFAULT_COMPRESSION, 15 + 16); }

// Serves /plain (the answer), /gzip (the answer gzip-encoded ahead of time, so
// the figures hold the client's decoding, not the server's encoding) and
// /chunked (an answer of unknown length) from memory, without copies.
class Server {
 public:
  Server()
      : _plain(Answer(kAnswerBytes)),
        _gzip(Gzip(_plain)),
        _big(Answer(kCutAnswerBytes)),
        _http([this](httplib::Server& svr) { Routes(svr); }) {}
  std::string Url(const char* path) const { return _http.Url() + path; }
  std::string BaseUrl() const { return _http.Url(); }
  size_t PlainBytes() const { return _plain.size(); }
  size_t GzipBytes() const { return _gzip.size(); }

 private:
  void Routes(httplib::Server& svr) {
    auto serve = [](const std::string& data) {
      return [&data](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(data.data() + offset, std::min(length, data.size() - offset));
      };
    };
    svr.Get("/plain", [this, serve](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(_plain.size(), "application/json", serve(_plain));
    });
    svr.Get("/gzip", [this, serve](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content_provider(_gzip.size(), "application/json", serve(_gzip));
    });
    svr.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= _big.size()) {
          sink.done();
          return true;
        }
        return sink.write(_big.data() + offset, std::min<size_t>(size_t(1) << 20, _big.size() - offset));
      });
    });
  }

  std::string _plain, _gzip, _big;
  QORHttplibServer _http;  // last: stopped before the answers it sends
};

// Small answers for the cookie row, with Nagle's delay off as a real server's
// small answers have it: /small, /session (sets a session cookie) and /renew
// (sets a new cookie value every time).
class SmallServer {
 public:
  SmallServer()
      : _http([this](httplib::Server& svr) {
          svr.set_tcp_nodelay(true);
          Routes(svr);
        }) {}
  std::string BaseUrl() const { return _http.Url(); }

 private:
  void Routes(httplib::Server& svr) {
    svr.Get("/small",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    svr.Get("/session", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=0123456789abcdef0123456789abcdef; Path=/; HttpOnly");
      res.set_content("{}", "application/json");
    });
    svr.Get("/renew", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "renewed=" + std::to_string(++_renewals) + "; Path=/");
      res.set_content("{}", "application/json");
    });
  }

  std::atomic<long> _renewals{0};
  QORHttplibServer _http;  // last: stopped before what its handlers use
};

Server& TheServer() {
  static Server server;
  return server;
}

// CPU time of the calling thread so far.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double Seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t OnBareWrite(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The reference: one easy handle, one buffer, both reused.
struct BareCurl {
  CURL* curl = curl_easy_init();
  std::string buffer;
  explicit BareCurl(const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBareWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
  }
  ~BareCurl() { curl_easy_cleanup(curl); }
  bool Fetch() {
    buffer.clear();
    return curl_easy_perform(curl) == CURLE_OK;
  }
};

void UseTransport(bool compression, size_t limit = size_t(1) << 30) {
  QORWebSettings s;
  s.baseUrl = TheServer().BaseUrl();
  s.compression = compression;
  s.maxAnswerBytes = limit;
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(s));
}

// The library's fetch as an operation makes it: the answer is released when
// the operation is done with it.
bool LibraryFetch(const char* path, size_t expected) {
  QORUnicodeString answer;
  const bool ok = QORCfgWebServices::CallWebService("GET", path, "", answer) == S_OK && answer.Std().size() == expected;
  if (!std::getenv("QOR_BENCH_NO_RELEASE")) QORCfgWebServices::ReleaseAnswer(answer);
  return ok;
}

// Bytes of the answer body that travelled, as the progress hook sees them.
uint64_t WireBytes(const char* path, bool compression) {
  QORWebSettings s;
  s.baseUrl = TheServer().BaseUrl();
  s.compression = compression;
  uint64_t received = 0;
  s.progress = [&received](uint64_t now, uint64_t) { received = now; };
  std::string answer;
  QORWebAttempt attempt;
  QORMakeHttpTransport(s)->Attempt({"GET", path, ""}, answer, attempt);
  return received;
}

std::vector<QORBenchRow> g_rows;

void AddRow(const std::string& name, std::vector<std::pair<std::string, double>> figures) {
  for (QORBenchRow& r : g_rows) {
    if (r.name == name) {
      r.figures = std::move(figures);
      return;
    }
  }
  g_rows.push_back({name, std::move(figures)});
}

void BM_Fetch(benchmark::State& state) {
  Server& server = TheServer();
  UseTransport(false);
  BareCurl bare(server.Url("/plain"));
  std::vector<double> lib, scoped, curl;
  bool ok = LibraryFetch("/plain", server.PlainBytes()) && bare.Fetch();  // warm connections and buffers
  auto inScope = [&] {
    // A scope with a deadline and a token, never cancelled.
    QORWebCallScope scope(std::chrono::minutes(10));
    return LibraryFetch("/plain", server.PlainBytes());
  };
  int i = 0;
  for (auto _ : state) {
    double a = 0, b = 0, c = 0;
    // Rotate the order so no side always runs first.
    auto runLib = [&] { a = Seconds([&] { ok = LibraryFetch("/plain", server.PlainBytes()) && ok; }); };
    auto runScoped = [&] { c = Seconds([&] { ok = inScope() && ok; }); };
    auto runBare = [&] { b = Seconds([&] { ok = bare.Fetch() && ok; }); };
    switch (i++ % 3) {
      case 0:
        runLib(), runScoped(), runBare();
        break;
      case 1:
        runBare(), runLib(), runScoped();
        break;
      default:
        runScoped(), runBare(), runLib();
        break;
    }
    lib.push_back(a);
    scoped.push_back(c);
    curl.push_back(b);
    state.SetIterationTime(a);
  }
  if (!ok || bare.buffer.size() != server.PlainBytes()) state.SkipWithError("fetch failed");
  const double libMs = QORBenchMedian(lib, 0) * 1e3, curlMs = QORBenchMedian(curl, 0) * 1e3;
  const double scopeMs = QORBenchMedian(scoped, 0) * 1e3;
  state.counters["lib_ms"] = libMs;
  state.counters["curl_ms"] = curlMs;
  state.counters["x_curl"] = libMs / curlMs;
  state.counters["x_curl_scope"] = scopeMs / curlMs;
  AddRow("fetch/50MB", {{"lib_ms", libMs},
                        {"scope_ms", scopeMs},
                        {"curl_ms", curlMs},
                        {"x_curl", libMs / curlMs},
                        {"x_curl_scope", scopeMs / curlMs},
                        {"goal_x_curl", 1.10},
                        {"goal_x_curl_scope", 1.10},
                        {"answer_mb", static_cast<double>(server.PlainBytes()) / 1e6}});
}
BENCHMARK(BM_Fetch)->UseManualTime()->Iterations(18)->Unit(benchmark::kMillisecond);

// Small calls in rounds that alternate between the three transports, each
// with its connection kept alive.
void BM_Cookies(benchmark::State& state) {
  constexpr int kCalls = 500;
  static SmallServer server;
  QORWebSettings s;
  s.baseUrl = server.BaseUrl();
  const std::shared_ptr<QORWebTransport> none = QORMakeHttpTransport(s), session = QORMakeHttpTransport(s),
                                         renewed = QORMakeHttpTransport(s);
  bool ok = true;
  struct PerCall {
    double us, cpuUs;  // wall time, and the calling thread's CPU time (the transport's own work)
  };
  auto perCall = [&ok](const std::shared_ptr<QORWebTransport>& transport, const char* path) {
    QORCfgWebServices::SetTransport(transport);
    QORUnicodeString answer;
    const double cpuBefore = ThreadCpuSeconds();
    const double wall = Seconds([&] {
      for (int i = 0; i < kCalls; ++i) ok = QORCfgWebServices::CallWebService("GET", path, "", answer) == S_OK && ok;
    });
    return PerCall{wall / kCalls * 1e6, (ThreadCpuSeconds() - cpuBefore) / kCalls * 1e6};
  };
  perCall(session, "/session");
  perCall(none, "/small");
  perCall(renewed, "/renew");
  std::vector<double> noneUs, sessionUs, renewedUs, noneCpu, sessionCpu, renewedCpu;
  for (auto _ : state) {
    const PerCall a = perCall(none, "/small"), b = perCall(session, "/small"), c = perCall(renewed, "/renew");
    noneUs.push_back(a.us), sessionUs.push_back(b.us), renewedUs.push_back(c.us);
    noneCpu.push_back(a.cpuUs), sessionCpu.push_back(b.cpuUs), renewedCpu.push_back(c.cpuUs);
  }
  QORCfgWebServices::SetTransport(nullptr);
  if (!ok) state.SkipWithError("a small call failed");
  const double a = QORBenchMedian(noneCpu, 0), b = QORBenchMedian(sessionCpu, 0), c = QORBenchMedian(renewedCpu, 0);
  state.counters["none_cpu_us"] = a;
  state.counters["session_cpu_us"] = b;
  state.counters["renewed_cpu_us"] = c;
  AddRow("fetch.cookies", {{"none_us", QORBenchMedian(noneUs, 0)},
                           {"session_us", QORBenchMedian(sessionUs, 0)},
                           {"renewed_us", QORBenchMedian(renewedUs, 0)},
                           {"none_cpu_us", a},
                           {"session_cpu_us", b},
                           {"renewed_cpu_us", c},
                           {"x_session_cpu", b / a}});
}
BENCHMARK(BM_Cookies)->Iterations(9)->Unit(benchmark::kMillisecond);

// Each phase's runs alternate with the other phases', so that a noisy moment
// of the machine spreads over all of them.
void BM_CancelLatency(benchmark::State& state) {
  const std::vector<qorcancel::Case>& cases = qorcancel::Cases();
  std::vector<std::vector<double>> latencies(cases.size());
  bool ok = true;
  for (auto _ : state) {
    for (size_t c = 0; c < cases.size(); ++c) {
      const qorcancel::Run run = qorcancel::RunCase(cases[c]);
      ok = ok && run.reached && run.rc == QOR_E_WS_CANCELLED && run.failure.cancelPhase == cases[c].phase &&
           run.next == S_OK;
      latencies[c].push_back(run.latencyMs);
    }
  }
  if (!ok) state.SkipWithError("a cancelled call did not end as cancelled in its phase");
  std::vector<std::pair<std::string, double>> figures;
  double worst = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    std::string key = cases[c].name;
    for (char& ch : key) ch = ch == ' ' || ch == '-' ? '_' : static_cast<char>(std::tolower(ch));
    const double median = QORBenchMedian(latencies[c], -1);
    const double max = *std::max_element(latencies[c].begin(), latencies[c].end());
    worst = std::max(worst, max);
    figures.push_back({key + "_median_ms", median});
    figures.push_back({key + "_max_ms", max});
    state.counters[key + "_max_ms"] = max;
  }
  figures.push_back({"max_ms", worst});
  figures.push_back({"goal_max_ms", 50});
  state.counters["max_ms"] = worst;
  AddRow("cancel.latency", std::move(figures));
}
BENCHMARK(BM_CancelLatency)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_FetchGzip(benchmark::State& state) {
  Server& server = TheServer();
  std::vector<double> gzip, plain;
  bool ok = true;
  for (auto _ : state) {
    UseTransport(true);
    const double a = Seconds([&] { ok = LibraryFetch("/gzip", server.PlainBytes()) && ok; });
    UseTransport(false);
    const double b = Seconds([&] { ok = LibraryFetch("/plain", server.PlainBytes()) && ok; });
    gzip.push_back(a);
    plain.push_back(b);
    state.SetIterationTime(a);
  }
  if (!ok) state.SkipWithError("fetch failed");
  const double wire = static_cast<double>(WireBytes("/gzip", true));
  const double plainWire = static_cast<double>(WireBytes("/plain", false));
  const double gzipMs = QORBenchMedian(gzip, 0) * 1e3, plainMs = QORBenchMedian(plain, 0) * 1e3;
  state.counters["gzip_ms"] = gzipMs;
  state.counters["plain_ms"] = plainMs;
  state.counters["x_plain"] = gzipMs / plainMs;
  state.counters["wire_bytes"] = wire;
  state.counters["plain_wire_bytes"] = plainWire;
  AddRow("fetch.gzip/50MB", {{"gzip_ms", gzipMs},
                             {"plain_ms", plainMs},
                             {"x_plain", gzipMs / plainMs},
                             {"wire_bytes", wire},
                             {"plain_wire_bytes", plainWire},
                             {"x_wire", wire / plainWire}});
}
BENCHMARK(BM_FetchGzip)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// On a fresh thread each time, so no kept buffer is in play; the peak is
// measured from the resident size before the call.
void BM_FetchCut(benchmark::State& state) {
  TheServer();
  UseTransport(false, kCutLimit);
  std::vector<double> peaks;
  bool ok = true;
  for (auto _ : state) {
    std::thread([&] {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long long before = QORBenchStatusBytes("VmRSS");
      QORUnicodeString answer;
      ok = QORCfgWebServices::CallWebService("GET", "/chunked", "", answer) == QOR_E_WS_TOO_LARGE && ok;
      const long long peak = QORBenchStatusBytes("VmHWM");
      peaks.push_back(static_cast<double>(peak > before ? peak - before : 0));
    }).join();
  }
  if (!ok) state.SkipWithError("the answer was not cut at the limit");
  const double peakMb = QORBenchMedian(peaks, 0) / double(1 << 20);
  const double limitMb = static_cast<double>(kCutLimit) / double(1 << 20);
  state.counters["peak_mib"] = peakMb;
  state.counters["x_limit"] = peakMb / limitMb;
  AddRow("fetch.cut/64MB", {{"peak_mib", peakMb}, {"limit_mib", limitMb}, {"x_limit", peakMb / limitMb}});
}
BENCHMARK(BM_FetchCut)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Loopback traffic must not go through a proxy of the environment.
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  PLMCfgInTraceClass::SetActivated(false);
  // The cut answers write a log line each; the figures are what matters here.
  QORPlatformLog::SetSink([](const std::string&, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QORBenchWriteRowsFile("fetch_bench", g_rows);
  for (const QORBenchRow& r : g_rows) {
    std::printf("%s", r.name.c_str());
    for (const auto& fig : r.figures) std::printf("  %s=%.4g", fig.first.c_str(), fig.second);
    std::printf("\n");
  }
  QORCfgWebServices::SetTransport(nullptr);
  return 0;
}
