#include "cfgnav_execute.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"
#include "QORSystem.h"
#include "QORWebCallScope.h"
#include "QORWebTransport.h"
#include "cfgnav_batch.h"
#include "cfgnav_cause.h"
#include "cfgnav_demo.h"
#include "cfgnav_options.h"
#include "cfgnav_process.h"
#include "cfgnav_progress.h"
#include "cfgnav_table.h"
#include "demo_data.h"
#include "demo_server.h"

namespace cfgnav {
namespace {

// A trace destination that cannot be used is refused before any request.
// A file is opened by the trace facility itself, which never blocks (a FIFO
// without a reader would hold the process forever) and takes only a regular
// file or a character device that accepts writes; standard error must accept
// a write of nothing (which fails on a closed descriptor).
bool OpenTrace(const std::string& path, std::string& error) {
  if (path == "-") {
    const bool ok = write(STDERR_FILENO, "", 0) == 0;
    if (!ok) error = std::string("cannot be written: ") + std::strerror(errno);
    return ok;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    error = "not a regular file or a character device";
    return false;
  }
  errno = 0;
  if (PLMCfgInTraceClass::SetDestination(path)) return true;
  error = std::string("cannot be written") + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  return false;
}

// Collects the messages of the library's error lines, for the cause of the
// one error line; with `show` they, and the platform's log lines, are also
// written as usual.
class ErrorCollector {
 public:
  // Without `collect` the messages are only kept from standard error (a
  // batch's causes come from each call's failure record).
  void Install(bool tracing, bool show, bool collect = true) {
    _show = show;
    _tracing = tracing;
    _collect = collect;
    PLMCfgInTraceClass::SetSink([this](const QORTraceLine& line) { Take(line); }, !tracing && !show);
    // The platform's log lines say what the failure record says; they are
    // shown only when asked for.
    QORPlatformLog::SetSink([this](const std::string& component, const std::string& message) {
      if (_show || _tracing) std::fprintf(stderr, "%s: %s\n", component.c_str(), message.c_str());
    });
  }
  void Remove() {
    PLMCfgInTraceClass::SetSink(PLMCfgInTraceClass::Sink());
    QORPlatformLog::SetSink(QORPlatformLog::Sink());
  }
  // The operation's error messages, each once.
  const std::vector<std::string>& Messages() const { return _messages; }

 private:
  void Take(const QORTraceLine& line) {
    const std::string marker = PLMCfgInTraceClass::GetError();
    const std::string indent = PLMCfgInTraceClass::GetErrorIndent();
    if (line.text == marker) {
      _afterMarker = true;
      return;
    }
    if (!_afterMarker || !_collect) return;
    _afterMarker = false;
    std::string m = line.text.rfind(indent, 0) == 0 ? line.text.substr(indent.size()) : line.text;
    if (m.rfind("ERROR: ", 0) == 0) m.erase(0, 7);
    for (const std::string& seen : _messages) {
      if (seen == m) return;
    }
    _messages.push_back(std::move(m));
  }

  bool _show = false, _tracing = false, _afterMarker = false, _collect = true;
  std::vector<std::string> _messages;
};

// Starts a demo server on 127.0.0.1 serving `data` within `limits`; null,
// with a message, when it cannot start.
std::unique_ptr<DemoServer> StartServer(DataSet data, int port, const char* what, const DemoServerLimits& limits = {}) {
  std::unique_ptr<DemoServer> server;
  std::string error;
  try {
    server.reset(new DemoServer(std::move(data), limits));
    if (!server->Start(port, error)) server.reset();
  } catch (const std::exception& e) {
    error = e.what();
    server.reset();
  }
  if (!server) Message(std::string(what) + " cannot start: " + error);
  return server;
}

// Serves in the foreground until a stop signal.
int Serve(DataSet data, int port, size_t maxBody) {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int sig : kStopSignals) sigaddset(&stop, sig);
  // Blocked before the server's threads exist, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  DemoServerLimits limits;
  limits.maxRequestBytes = maxBody;
  const std::unique_ptr<DemoServer> server = StartServer(std::move(data), port, "the demo server", limits);
  if (!server) return kExitNoServer;
  if (const int status = WriteOut(server->Url() + "\n"); status != 0) {
    server->Stop();
    return status;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->Stop();
  return 0;
}

// Which server an operation asks: --server, else QOR_WS_BASE_URL, else the
// embedded one when --demo says so; nothing is ever answered from the demo
// data unasked. -1 to go on, else the exit status.
int CheckServer(const Command& command, const Globals& g) {
  const Kind kind = command.entry->kind;
  if (!IsOperation(kind) && !g.web.server.empty()) return Usage("--server does not apply to 'demo' and 'serve'");
  if (kind == Kind::Serve && g.demo) return Usage("--demo does not apply to 'serve'");
  if (!IsOperation(kind)) return -1;
  if (g.demo && !g.web.server.empty()) return Usage("--demo and --server exclude each other");
  const char* env = std::getenv("QOR_WS_BASE_URL");
  if (!g.demo && g.web.server.empty() && (env == nullptr || *env == '\0'))
    return Usage(command.app->get_name() +
                 ": no server to ask: give --server URL, set QOR_WS_BASE_URL, or use --demo for the demo data");
  return -1;
}

// The data set the command serves: the file of `serve --data`, the bundled
// one for the demo server, none against another server. -1 to go on, else
// the exit status.
int LoadData(const CommandEntry& entry, const Globals& g, const Args& a, DataSet& data) {
  try {
    if (entry.kind == Kind::Serve && !a.dataFile.empty()) {
      std::string error;
      if (!LoadDataSetFile(a.dataFile, data, error)) return Usage("--data " + a.dataFile + ": " + error);
    } else if (!IsOperation(entry.kind) || g.demo) {
      data = EmbeddedDataSet();
    }
  } catch (const std::exception& e) {
    return Usage("the data set cannot be loaded: " + std::string(e.what()));
  }
  return -1;
}

// Standard output and the trace destination must take text before any
// request is sent. -1 to go on, else the exit status.
// Standard output is checked only when the result goes there.
int PrepareOutputs(const Globals& g, bool toStandardOutput) {
  if (toStandardOutput && write(STDOUT_FILENO, "", 0) != 0) return OutputFailed(errno);
  if (g.trace.empty()) {
    PLMCfgInTraceClass::SetActivated(false);
  } else {
    std::string error;
    if (!OpenTrace(g.trace, error)) return Usage("--trace " + g.trace + ": " + error);
    PLMCfgInTraceClass::SetActivated(true);
  }
  if (g.testProvider) QORCfgInfraServices::SetTSTProvider(true);
  return -1;
}

// Installs the HTTP transport, with the progress line.
void InstallTransport(const Globals& g, QORWebSettings settings, ProgressLine& progress) {
  if (ProgressWanted(STDERR_FILENO, g.noProgress))
    settings.progress = [&progress](uint64_t received, uint64_t total) { progress.Update(received, total); };
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  // One call per process: an answer's memory, and the parser's, go back as
  // soon as they are used.
  QORCfgWebServices::KeepAnswerBuffers(false);
  QOROmxJson::KeepParserMemory(false);
}

// The result as the options ask: a table with --human, else JSON.
void WriteResult(const Globals& g, const Report& report, Sink& out) {
  if (g.human)
    WriteHuman(report, out);
  else
    WriteJson(report, out);
}

// Answers every request with the failure of an earlier call, sending
// nothing: the ids skipped after an unreachable server get the result and
// cause of the call that found it so.
class ReplayTransport : public QORWebTransport {
 public:
  ReplayTransport(HRESULT hr, QORWebFailure failure) : _hr(hr), _failure(std::move(failure)) {}
  HRESULT Attempt(const QORWebRequest&, std::string& answer, QORWebAttempt& attempt) override {
    answer.clear();
    attempt.end = QORWebAttempt::End::Other;
    attempt.reason = _failure.reason;
    attempt.failure = _failure;
    return _hr;
  }

 private:
  const HRESULT _hr;
  const QORWebFailure _failure;
};

// Holds the stop signals on this thread while it lives; one that came
// meanwhile acts as soon as it ends.
class HeldStops {
 public:
  HeldStops() {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int sig : kStopSignals) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &_before);
  }
  ~HeldStops() { pthread_sigmask(SIG_SETMASK, &_before, nullptr); }
  HeldStops(const HeldStops&) = delete;
  HeldStops& operator=(const HeldStops&) = delete;

 private:
  sigset_t _before;
};

// A failure that says the server cannot be reached at all, or that no
// credential can be had for it.
bool Unreachable(int32_t rc, const QORWebFailure& f) {
  using Detail = QORWebFailure::Detail;
  if (rc == QOR_E_WS_NO_CREDENTIAL) return true;
  return rc < 0 && !f.cancelled &&
         (f.detail == Detail::NameNotResolved || f.detail == Detail::Refused || f.detail == Detail::Tls ||
          f.detail == Detail::ConnectTimeout || f.detail == Detail::ClientCertificateMissing ||
          f.detail == Detail::ClientCertificateRefused || f.detail == Detail::ClientCertificateUnusable);
}

// The calls of one batch: a transport per number of retries a call may
// make, the shared retry budget, and the failure that ended the batch.
class BatchCalls {
 public:
  BatchCalls(const CommandEntry& entry, const Globals& g, Args& args, const QORWebSettings& settings,
             QORWebCallScope::Clock::time_point deadline)
      : _entry(entry), _g(g), _args(args), _retries(std::max(0, settings.retries)), _deadline(deadline) {
    for (int r = 0; r <= _retries; ++r) {
      QORWebSettings s = settings;
      s.retries = r;
      _transports.push_back(QORMakeHttpTransport(s));
    }
  }

  // One call of the command, rendered, with its id first.
  BatchItem Call(std::string_view pid) {
    std::shared_ptr<QORWebTransport> replay;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      replay = _replay;
    }
    if (replay) return Render(pid, replay, true);
    const int granted = _budget.Take(_retries);
    BatchItem item = Render(pid, _transports[static_cast<size_t>(granted)], false);
    // A call that succeeded says nothing of its attempts: its retries are
    // given back whole.
    const QORWebFailure failure = QORCfgWebServices::LastFailure();
    _budget.Give(item.rc < 0 ? granted - std::max(0, failure.attempts - 1) : granted);
    if (item.unreachable) {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_replay) _replay = std::make_shared<ReplayTransport>(item.rc, failure);
    }
    return item;
  }

 private:
  BatchItem Render(std::string_view pid, const std::shared_ptr<QORWebTransport>& transport, bool skipped) {
    BatchItem item;
    const std::string id(pid);
    Sink text;
    QORWebCallScope::Options options;
    options.transport = transport;
    options.deadline = _deadline;
    QORWebCallScope scope(std::move(options));
    try {
      item.rc = _entry.run(_args, id, [&](const Report& report) {
        Report withId;
        withId.push_back({"id", [&id](Values& v) { v.Text(id); }, 0, {}});
        if (skipped) withId.push_back({"skipped", [](Values& v) { v.Bool(true); }, 0, {}});
        withId.insert(withId.end(), report.begin(), report.end());
        WriteResult(_g, withId, text);
      });
      if (item.rc < 0) {
        const QORWebFailure failure = QORCfgWebServices::LastFailure();
        item.cause = Cause(item.rc, failure, {});
        item.error = id + ": " + item.cause + " (" + ResultName(item.rc) + ")";
        // A passed deadline leaves no time for the ids after this one.
        item.unreachable =
            Unreachable(item.rc, failure) ||
            (item.rc == QOR_E_WS_TIMEOUT && QORWebCallScope::Clock::now() + std::chrono::milliseconds(10) >= _deadline);
      }
    } catch (const std::exception& e) {
      item.rc = E_FAIL;
      item.error = id + ": the operation stopped with an exception: " + e.what();
    }
    item.skipped = skipped;
    item.text = text.Text();
    return item;
  }

  const CommandEntry& _entry;
  const Globals& _g;
  Args& _args;
  const int _retries;
  const QORWebCallScope::Clock::time_point _deadline;
  std::vector<std::shared_ptr<QORWebTransport>> _transports;
  RetryBudget _budget;
  std::mutex _mutex;
  std::shared_ptr<QORWebTransport> _replay;
};

// The results of a batch as they are taken, in order: each line written,
// the error lines on standard error, the count line on a terminal.
class BatchOutput {
 public:
  BatchOutput(const Globals& g, std::string name, int fd, size_t total)
      : _g(g), _name(std::move(name)), _out(fd), _total(total) {
    // A terminal or a pipe gets each line as soon as it and those before it
    // are complete; a regular file, the same lines in larger writes.
    struct stat st {};
    _lineByLine = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    _showCount = ProgressWanted(STDERR_FILENO, g.noProgress);
  }

  void Take(size_t i, const BatchItem& item) {
    {
      // A stop waits for the line being written: the output holds whole
      // lines only.
      const HeldStops held;
      if (_g.human && i > 0) _out.Put('\n');
      _out.Put(item.text);
      if (_lineByLine) _out.Flush();
    }
    if (item.rc < 0) {
      ++_failures;
      if (item.skipped) {
        ++_notSent;
      } else if (item.unreachable && _unreachable.empty()) {
        _unreachable = item.cause;
        _unreachableError = item.error;
      } else if (!item.unreachable || item.cause != _unreachable) {
        _count.Clear();
        Message(_name + ": " + item.error);
      }
    }
    if (_showCount) _count.Update(i + 1, _total, _failures);
  }

  // Writes what is left, then the line of an unreachable server; whether
  // any result failed.
  bool Finish() {
    _count.Clear();
    {
      const HeldStops held;
      _out.Flush();
    }
    if (!_unreachable.empty())
      Message(_name + ": " +
              (_notSent > 0 ? _unreachable + "; " + std::to_string(_notSent) +
                                  (_notSent == 1 ? " more id" : " more ids") + " not sent"
                            : _unreachableError));
    return _failures > 0;
  }
  Sink& Out() { return _out; }

 private:
  const Globals& _g;
  const std::string _name;
  Sink _out;
  const size_t _total;
  bool _lineByLine = false, _showCount = false;
  CountLine _count{[](std::string_view text) {
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // A progress line that cannot be shown is not an error.
    }
  }};
  std::string _unreachable, _unreachableError;  // the first such cause, and its line
  size_t _notSent = 0, _failures = 0;
};

// A command over several ids: the calls over --parallel connections, one
// result per id in input order, and the exit status 1 when any failed. Once
// a call finds the server unreachable, the ids not yet sent are not tried:
// they get its result, marked as skipped, and one line on standard error
// says so instead of a line per id.
int OperateBatch(const Command& command, const Globals& g, Args& a, const QORWebSettings& settings,
                 QORWebCallScope::Clock::time_point deadline) {
  std::unique_ptr<OutputFile> file;
  int fd = STDOUT_FILENO;
  if (const int status = OpenOutput(g.output, file, fd); status >= 0) return status;
  QORCfgWebServices::KeepAnswerBuffers(false);
  ErrorCollector errors;
  errors.Install(!g.trace.empty(), g.verbose, false);
  SetStdoutAside(false);
  const std::vector<std::string_view>& ids = a.ids.list.ids;
  BatchOutput output(g, command.app->get_name(), fd, ids.size());
  BatchCalls calls(*command.entry, g, a, settings, deadline);
  RunBatch(
      ids.size(), g.parallel, [&](size_t i) { return calls.Call(ids[i]); },
      [&](size_t i, BatchItem& item) { output.Take(i, item); });
  const bool failed = output.Finish();
  errors.Remove();
  return Done(CloseOutput(g.output, output.Out(), file, failed ? kExitFailed : 0));
}

// Runs one operation and writes its result, then its error line if it
// failed.
int Operate(const Command& command, const Globals& g, Args& a, const QORWebSettings& settings,
            QORWebCallScope::Clock::time_point deadline) {
  ProgressLine progress([](std::string_view text) {
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // A progress line that cannot be shown is not an error.
    }
  });
  std::unique_ptr<OutputFile> file;
  int fd = STDOUT_FILENO;
  if (const int status = OpenOutput(g.output, file, fd); status >= 0) return status;
  InstallTransport(g, settings, progress);
  ErrorCollector errors;
  errors.Install(!g.trace.empty(), g.verbose);
  Sink out(fd);
  int32_t rc = 0;
  const std::string name = command.app->get_name();
  try {
    const Emit emit = [&](const Report& report) {
      progress.Finish();
      WriteResult(g, report, out);
    };
    const Kind kind = command.entry->kind;
    QORWebCallScope::Options bounds;
    bounds.deadline = deadline;
    QORWebCallScope scope(std::move(bounds));
    rc = command.entry->run(a, kind == Kind::EachId ? std::string(a.ids.list.ids[0]) : std::string(), emit);
  } catch (const std::exception& e) {
    progress.Finish();
    errors.Remove();
    Message(name + ": the operation stopped with an exception: " + e.what());
    return kExitFailed;
  }
  errors.Remove();
  const QORWebFailure failure = QORCfgWebServices::LastFailure();
  QORCfgWebServices::SetTransport(nullptr);
  if (rc < 0) Message(name + ": " + Cause(rc, failure, errors.Messages()) + " (" + ResultName(rc) + ")");
  return Done(CloseOutput(g.output, out, file, rc < 0 ? kExitFailed : 0));
}

long Milliseconds(double seconds) { return seconds > 0 ? static_cast<long>(std::llround(seconds * 1000.0)) : 0; }

// An operation or the tour, once every argument is checked: against the
// server given, or against the embedded demo server.
int Execute(const Command& command, Globals& g, Args& a, DataSet& data) {
  // --deadline counts from the start of the command.
  const QORWebCallScope::Clock::time_point deadline =
      g.deadline > 0 ? QORWebCallScope::Clock::now() + std::chrono::milliseconds(Milliseconds(g.deadline))
                     : QORWebCallScope::Clock::time_point::max();
  const bool embeddedServer = g.demo || command.entry->kind == Kind::Demo;
  // The tour always writes to standard output.
  if (const int status = PrepareOutputs(g, g.output.empty() || command.entry->kind == Kind::Demo); status >= 0)
    return status;
  SettingFlags flags = g.web;
  flags.timeoutMs = Milliseconds(g.timeout);
  flags.connectTimeoutMs = Milliseconds(g.connectTimeout);
  // Settings that can never work are refused before anything starts.
  std::string error;
  QORWebSettings settings = SettingsWith(flags, !embeddedServer, error);
  if (!error.empty()) return Usage(error);
  std::unique_ptr<DemoServer> embedded;
  if (embeddedServer) {
    // The embedded server answers only this process, whose requests are as
    // large as its ids make them: its body cap is its whole budget.
    DemoServerLimits limits;
    limits.maxRequestBytes = limits.budgetBytes;
    {
      // Its threads inherit the mask they are started with: a stop signal
      // must reach the thread that writes the output, never a server thread.
      const HeldStops held;
      embedded = StartServer(data, 0, "the embedded demo server", limits);
    }
    if (!embedded) return kExitNoServer;
    FillAttributeStore(data);
    settings.baseUrl = embedded->Url();
    // The embedded server is on this machine: no proxy reaches it.
    settings.proxy.clear();
    setenv("no_proxy", "127.0.0.1", 1);
  }
  if (command.entry->kind == Kind::Demo) {
    Sink out(STDOUT_FILENO);
    const int status = RunDemoTour(*embedded, settings, out);
    return out.Flush() ? status : OutputFailed(out.Error());
  }
  // JSON Lines for several ids, and whenever asked for or the ids come from
  // a file, so that a script reading them knows the shape in advance.
  if (command.entry->kind == Kind::EachId && (a.ids.list.ids.size() > 1 || g.lines || !a.ids.file.empty()))
    return OperateBatch(command, g, a, settings, deadline);
  return Operate(command, g, a, settings, deadline);
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App app{"Asks the configuration services of a PLM server, or of the embedded demo server (--demo).", "cfgnav"};
  Globals g;
  Args a;
  DefineGlobals(app, g);
  const std::vector<Command> commands = DefineCommands(app, a);
  if (const int status = Parse(app, argc, argv); status >= 0) return status;
  int status = 0;
  const Command* command = Selected(app, commands, status);
  if (!command) return status;
  const Kind kind = command->entry->kind;
  if (kind == Kind::Help) return Help(app, commands, a.helpTopic);

  // Every argument is checked before anything is done.
  if (command->app->get_option_no_throw("--ids-from") != nullptr) {
    if (const std::string error = a.ids.Read(); !error.empty()) return Usage(command->app->get_name() + ": " + error);
  }
  if (const int status = CheckServer(*command, g); status >= 0) return status;
  DataSet data;
  if (const int loaded = LoadData(*command->entry, g, a, data); loaded >= 0) return loaded;
  if (kind == Kind::Serve) return Serve(std::move(data), a.port, a.maxBody);
  return Execute(*command, g, a, data);
}

}  // namespace cfgnav
