// cfgnav: the configuration services from the shell, one command per
// operation, with an embedded demo server.
//
// Exit status: 0 when the result code is not negative, 1 when it is (or the
// operation stopped with an exception), 2 for a usage error or invalid input,
// 3 when the demo server cannot start, 4 when the output cannot be written.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"
#include "QORSystem.h"
#include "QORVersion.h"
#include "cfgnav_commands.h"
#include "cfgnav_demo.h"
#include "cfgnav_output.h"
#include "cfgnav_progress.h"
#include "demo_data.h"
#include "demo_server.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;
constexpr int kExitOutput = 4;

const char* const kFooter =
    "Each command prints one JSON object with \"rc\", \"code\" and its outputs on standard output;\n"
    "a failed operation also prints one line 'cfgnav: COMMAND: RC: REASON' on standard error.\n"
    "Exit status: 0 result code not negative, 1 negative, 2 usage error or invalid input,\n"
    "3 the embedded server cannot start, 4 the output cannot be written.";

// Every message is shown without control characters and with the user-info
// of any URL in it masked: an echoed argument may carry a credential.
void Message(const std::string& text) {
  const std::string line = "cfgnav: " + cfgnav::Printable(cfgnav::MaskUserInfo(text), 400) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing else can report it.
  }
}

int Usage(const std::string& message) {
  Message(message);
  return kExitUsage;
}

// Leaves the process: in a normal build without running destructors or
// freeing memory the operating system is about to take back.
[[noreturn]] void Leave(int status) {
  if (cfgnav::kReleaseAtExit) std::exit(status);
  std::_Exit(status);
}

// The end of a run whose structures are left to the operating system: the
// process ends here, without unwinding. Sanitizer builds return normally.
int Done(int status) {
  if (!cfgnav::kReleaseAtExit) std::_Exit(status);
  return status;
}

// ---------------------------------------------------------------------------
// Argument checks, as CLI11 validators.

const CLI::Validator kNonEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty value is not allowed") : std::string(); }, "",
    "non-empty");

std::string BadId(const std::string& what, const std::string& text) {
  return "not a plausible " + what + ": '" + cfgnav::Printable(text, 140) +
         "' (1 to 128 letters, digits, '.', '_', ':' or '-', starting with a letter or digit, without '..')";
}

CLI::Validator IdCheck(const char* what, bool withCompiledForm) {
  return CLI::Validator(
      [what, withCompiledForm](std::string& value) {
        const std::string pid(withCompiledForm ? cfgnav::SplitDomainArg(value).pid : std::string_view(value));
        return cfgnav::IsPlausibleId(pid) ? std::string() : BadId(what, pid);
      },
      "", "plausible id");
}

// An http(s) URL without blanks or control characters. The message does not
// repeat it.
const CLI::Validator kUrlCheck(
    [](std::string& url) {
      const bool http = url.rfind("http://", 0) == 0, https = url.rfind("https://", 0) == 0;
      bool ok = (http || https) && url.size() > (https ? 8u : 7u) && url.size() <= 2048;
      for (unsigned char c : url) ok = ok && c > 0x20 && c != 0x7f;
      return ok ? std::string() : std::string("not an http:// or https:// URL");
    },
    "", "URL");

// A plain decimal number of seconds from 0.001 to 86400.
const CLI::Validator kSeconds(
    [](std::string& text) {
      bool plain = !text.empty() && text.size() <= 32;
      for (char c : text) plain = plain && ((c >= '0' && c <= '9') || c == '.');
      char* end = nullptr;
      const double seconds = plain ? std::strtod(text.c_str(), &end) : 0;
      if (plain && end && *end == '\0' && seconds >= 0.001 && seconds <= 86400.0) return std::string();
      return std::string("expected a number of seconds from 0.001 to 86400");
    },
    "", "seconds");

// Appends the ids of the command line, then those read from FILE or
// standard input ("-"), one id (or PID=COMPILED_FORM) per line: a trailing
// CR is dropped, blank lines are skipped, the first bad id is named with its
// line number.
bool ReadIds(const std::vector<std::string>& args, const std::string& path, bool withCompiledForm, cfgnav::IdList& out,
             std::string& error) {
  std::string& text = out.text;
  for (const std::string& a : args) text.append(a).push_back('\n');
  const size_t fileStart = text.size();
  if (!path.empty()) {
    const bool stdinput = path == "-";
    const int fd = stdinput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "--ids-from " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    if (stated && S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(fileStart + static_cast<size_t>(st.st_size) + 1);
    char buffer[1 << 16];
    errno = stated && S_ISDIR(st.st_mode) ? EISDIR : 0;
    while (errno == 0) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno == EINTR) {
        errno = 0;
      }
    }
    const int readError = errno;
    if (!stdinput) close(fd);
    if (readError != 0) {
      error = "--ids-from " + path + ": " + std::strerror(readError);
      return false;
    }
  }
  const std::string_view all(text);
  size_t number = 0;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const bool fromFile = start >= fileStart;
    number += fromFile;
    size_t last = end;
    if (fromFile && last > start && all[last - 1] == '\r') --last;
    const std::string_view line = all.substr(start, last - start);
    start = end + 1;
    if (fromFile && line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string_view pid = withCompiledForm ? cfgnav::SplitDomainArg(line).pid : line;
    if (fromFile && !cfgnav::IsPlausibleId(pid)) {
      error = "--ids-from " + path + ": line " + std::to_string(number) + ": " + BadId("physical id", std::string(pid));
      return false;
    }
    out.ids.push_back(line);
  }
  return true;
}

// A trace destination that cannot be opened or written is refused before
// any request: the check opens it as the trace will, and writes nothing
// (a zero-byte write still fails on a device such as /dev/full).
bool TraceWritable(const std::string& path, std::string& error) {
  int fd = STDERR_FILENO;
  if (path != "-") {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  const bool ok = write(fd, "", 0) == 0;
  if (!ok) error = std::strerror(errno);
  if (fd != STDERR_FILENO) close(fd);
  return ok;
}

// Standard output refused the tool's text: exit 4 with the reason.
int OutputFailed(int err) {
  Message(std::string("standard output: cannot be written: ") + std::strerror(err));
  return kExitOutput;
}

// ---------------------------------------------------------------------------
// Error lines of a failed operation.

// Collects the messages of the library's error lines and the platform's log
// lines, for the one error line; with `show` they are also written as usual.
class ErrorCollector {
 public:
  void Install(bool tracing, bool show) {
    _show = show;
    _tracing = tracing;
    PLMCfgInTraceClass::SetSink([this](const QORTraceLine& line) { Take(line); }, !tracing && !show);
    QORPlatformLog::SetSink([this](const std::string& component, const std::string& message) {
      // "GET /path: reason": the path is the request's, the reason is news.
      const size_t path = message.find(" /"), colon = message.find(": ");
      _logs.push_back(path != std::string::npos && colon != std::string::npos && path < colon
                          ? message.substr(colon + 2)
                          : message);
      if (_show || _tracing) std::fprintf(stderr, "%s: %s\n", component.c_str(), message.c_str());
    });
  }
  void Remove() {
    PLMCfgInTraceClass::SetSink(PLMCfgInTraceClass::Sink());
    QORPlatformLog::SetSink(QORPlatformLog::Sink());
  }
  // "REASON": the error messages, then the platform's words in brackets.
  std::string Reason() const {
    auto join = [](const std::vector<std::string>& parts) {
      std::string text;
      for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
      return text;
    };
    const std::string reason = join(_messages), logs = join(_logs);
    if (reason.empty()) return logs.empty() ? std::string("the operation failed") : logs;
    return logs.empty() ? reason : reason + " (" + logs + ")";
  }

 private:
  void Take(const QORTraceLine& line) {
    const std::string marker = PLMCfgInTraceClass::GetError();
    const std::string indent = PLMCfgInTraceClass::GetErrorIndent();
    if (line.text == marker) {
      _afterMarker = true;
      return;
    }
    if (!_afterMarker) return;
    _afterMarker = false;
    std::string m = line.text.rfind(indent, 0) == 0 ? line.text.substr(indent.size()) : line.text;
    if (m.rfind("ERROR: ", 0) == 0) m.erase(0, 7);
    for (const std::string& seen : _messages) {
      if (seen == m) return;
    }
    _messages.push_back(std::move(m));
  }

  bool _show = false, _tracing = false, _afterMarker = false;
  std::vector<std::string> _messages, _logs;
};

// ---------------------------------------------------------------------------

// Serves in the foreground until SIGINT or SIGTERM.
int Serve(cfgnav::DataSet data, int port, size_t maxBody) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads exist, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<cfgnav::DemoServer> server;
  std::string error;
  try {
    cfgnav::DemoServerLimits limits;
    limits.maxRequestBytes = maxBody;
    server.reset(new cfgnav::DemoServer(std::move(data), limits));
    if (!server->Start(port, error)) server.reset();
  } catch (const std::exception& e) {
    error = e.what();
    server.reset();
  }
  if (!server) {
    Message("the demo server cannot start: " + error);
    return kExitNoServer;
  }
  const std::string url = server->Url() + "\n";
  if (write(STDOUT_FILENO, url.data(), url.size()) != static_cast<ssize_t>(url.size())) {
    const int err = errno;
    server->Stop();
    return OutputFailed(err);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->Stop();
  return 0;
}

struct Globals {
  std::string server, trace;
  double timeout = 0;  // seconds; 0: the settings' own
  bool testProvider = false, human = false, verbose = false, noProgress = false;
};

// One command of the table: its CLI11 subcommand, and what it runs once
// every argument is checked.
struct Command {
  enum class Kind { Operation, Demo, Serve, Help };
  CLI::App* app;
  Kind kind;
  // Operations: reads what the arguments left to read (ids from a file);
  // an error message, or empty.
  std::function<std::string()> prepare;
  std::function<int32_t(const cfgnav::Emit&)> run;
};

// Ids on the command line, then those of --ids-from.
struct IdArgs {
  std::vector<std::string> args;
  std::string file;
  bool withCompiledForm = false;
  cfgnav::IdList list;

  void Define(CLI::App* sub, const char* name, const char* description, bool compiledForm) {
    withCompiledForm = compiledForm;
    sub->add_option(name, args, description)->check(IdCheck("physical id", compiledForm));
    sub->add_option("--ids-from", file,
                    compiledForm ? "Read one PID[=COMPILED_FORM] per line from FILE ('-': standard input)"
                                 : "Read one physical id per line from FILE ('-': standard input)")
        ->type_name("FILE")
        ->check(kNonEmpty);
  }
  std::string Read() {
    std::string error;
    if (!ReadIds(args, file, withCompiledForm, list, error)) return error;
    if (list.ids.empty()) return "expected at least one id, as arguments or with --ids-from";
    return std::string();
  }
};

int Run(int argc, char** argv) {
  CLI::App app{"Asks the configuration services of a PLM server, or of the embedded demo server.", "cfgnav"};
  app.set_version_flag("--version", "cfgnav " QOR_VERSION_STRING);
  app.require_subcommand(0, 1);
  // Global options may also follow the command.
  app.fallthrough();
  app.footer(kFooter);

  Globals g;
  app.add_option("--server", g.server,
                 "Base URL that request paths are appended to; without it the embedded demo server is used")
      ->type_name("URL")
      ->check(kNonEmpty)
      ->check(kUrlCheck);
  app.add_option("--trace", g.trace, "Turn tracing on, writing its lines to FILE ('-': standard error)")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_flag("--test-provider", g.testProvider, "The platform reports a test provider: no request is sent");
  app.add_option("--timeout", g.timeout, "Total time allowed for each request (0.001 to 86400)")
      ->type_name("SECONDS")
      ->check(kNonEmpty)
      ->check(kSeconds);
  app.add_flag("--human", g.human, "A readable table instead of JSON");
  app.add_flag("--verbose", g.verbose, "Also show the raw error lines of a failed operation on standard error");
  app.add_flag("--no-progress", g.noProgress, "No progress line on standard error during a long transfer");

  std::string uniquePid, revisionsPid, dictionariesPid, configurationId;
  IdArgs infoIds, frozenIds, domainIds;
  bool listForm = false;
  int port = 0;
  size_t maxBody = cfgnav::kMaxRequestBytes;
  std::string dataFile, helpTopic;
  std::vector<Command> commands;
  using Kind = Command::Kind;
  auto none = [] { return std::string(); };
  const CLI::Validator pidCheck = IdCheck("physical id", false);

  CLI::App* sub = app.add_subcommand("is-unique", "Whether the object is unique in the database");
  sub->add_option("PID", uniquePid, "Physical id")->required()->check(pidCheck);
  commands.push_back(
      {sub, Kind::Operation, none, [&](const cfgnav::Emit& e) { return cfgnav::RunIsUnique(uniquePid, e); }});

  sub = app.add_subcommand("has-revisions", "Whether the object has configuration revisions");
  sub->add_option("PID", revisionsPid, "Physical id")->required()->check(pidCheck);
  commands.push_back(
      {sub, Kind::Operation, none, [&](const cfgnav::Emit& e) { return cfgnav::RunHasRevisions(revisionsPid, e); }});

  sub = app.add_subcommand("dictionaries", "Dictionaries attached to a configured entity");
  sub->add_option("PID", dictionariesPid, "Physical id of the configured entity")->required()->check(pidCheck);
  commands.push_back(
      {sub, Kind::Operation, none, [&](const cfgnav::Emit& e) { return cfgnav::RunDictionaries(dictionariesPid, e); }});

  sub = app.add_subcommand("info", "Configuration context of several entities at once");
  sub->add_flag("--list-form", listForm, "Use the list form (no cross-revision graphs)");
  infoIds.Define(sub, "PID", "Physical ids of the entities", false);
  commands.push_back({sub, Kind::Operation, [&] { return infoIds.Read(); },
                      [&](const cfgnav::Emit& e) { return cfgnav::RunInfo(infoIds.list, listForm, e); }});

  sub = app.add_subcommand("frozen", "Whether instances belong to a frozen evolution");
  frozenIds.Define(sub, "PID", "Physical ids of the instances", false);
  commands.push_back({sub, Kind::Operation, [&] { return frozenIds.Read(); },
                      [&](const cfgnav::Emit& e) { return cfgnav::RunFrozen(frozenIds.list, e); }});

  sub = app.add_subcommand("domains", "Available effectivity domains of filterable instances");
  domainIds.Define(sub, "PID[=COMPILED_FORM]", "Physical id, with the compiled form as text", true);
  commands.push_back({sub, Kind::Operation, [&] { return domainIds.Read(); },
                      [&](const cfgnav::Emit& e) { return cfgnav::RunDomains(domainIds.list, e); }});

  sub = app.add_subcommand("members", "Members of a product configuration");
  sub->add_option("CONFIGURATION_ID", configurationId, "Id of the product configuration")
      ->required()
      ->check(IdCheck("product configuration id", false));
  commands.push_back(
      {sub, Kind::Operation, none, [&](const cfgnav::Emit& e) { return cfgnav::RunMembers(configurationId, e); }});

  sub = app.add_subcommand("demo", "A guided tour of every operation against the embedded server");
  sub->footer(
      "Exit status: 0 when every operation succeeded, 1 otherwise, 2 usage error,\n"
      "3 the embedded server cannot start.");
  commands.push_back({sub, Kind::Demo, none, nullptr});

  sub = app.add_subcommand("serve", "Run the demo server on 127.0.0.1 until interrupted");
  sub->add_option("--port", port, "Port (0: a free one); the URL is printed")->check(CLI::Range(0, 65535));
  sub->add_option("--data", dataFile, "Data set to serve instead of the bundled one")
      ->type_name("FILE")
      ->check(kNonEmpty);
  sub->add_option("--max-body", maxBody, "Largest request body accepted, after decoding (default 32 MiB)")
      ->type_name("BYTES")
      ->check(CLI::Range(size_t(1), size_t(1) << 40));
  sub->footer(
      "Prints the server's URL on standard output, then serves until SIGINT or SIGTERM.\n"
      "A request must arrive within 10 s of its connection; its client has 30 s to take the answer.\n"
      "Exit status: 0 after an interrupt, 2 usage error or a data set that cannot be loaded,\n"
      "3 the server cannot start, 4 the URL cannot be written.");
  commands.push_back({sub, Kind::Serve, none, nullptr});

  sub = app.add_subcommand("help", "Help on cfgnav or on one command");
  sub->add_option("COMMAND", helpTopic, "The command");
  sub->footer("");
  commands.push_back({sub, Kind::Help, none, nullptr});
  // Words that name no command stay in remaining(), for a message that
  // names them (set last: subcommands would inherit it).
  app.allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(std::string(e.what()) + " (see cfgnav --help)");
  }

  const Command* command = nullptr;
  for (const Command& c : commands) {
    if (c.app->parsed()) command = &c;
  }
  if (!command) {
    // CLI11 leaves a word that names no command among the remaining ones.
    const std::vector<std::string> rest = app.remaining();
    if (!rest.empty() && !rest.front().empty() && rest.front()[0] != '-')
      return Usage("unknown command '" + rest.front() + "' (see cfgnav --help)");
    return Usage("expected a command (see cfgnav --help)");
  }
  if (!app.remaining().empty())
    return Usage("unexpected argument '" + app.remaining().front() + "' (see cfgnav --help)");

  if (command->kind == Kind::Help) {
    std::string text;
    if (helpTopic.empty()) {
      text = app.get_formatter()->make_help(&app, "cfgnav", CLI::AppFormatMode::Normal);
    } else {
      const Command* topic = nullptr;
      for (const Command& c : commands) {
        if (c.app->get_name() == helpTopic) topic = &c;
      }
      if (!topic) return Usage("help: unknown command '" + helpTopic + "' (see cfgnav --help)");
      text = topic->app->help("cfgnav");
    }
    cfgnav::Sink out(STDOUT_FILENO);
    out.Put(text);
    if (!out.Flush()) {
      return OutputFailed(out.Error());
    }
    return 0;
  }

  // Every argument is checked before anything is done.
  const bool local = command->kind == Kind::Demo || command->kind == Kind::Serve;
  if (local && !g.server.empty()) return Usage("--server does not apply to 'demo' and 'serve'");
  while (g.server.size() > 8 && g.server.back() == '/') g.server.pop_back();
  if (const std::string error = command->prepare(); !error.empty())
    return Usage(command->app->get_name() + ": " + error);

  cfgnav::DataSet data;
  try {
    if (command->kind == Kind::Serve && !dataFile.empty()) {
      std::string error;
      if (!cfgnav::LoadDataSetFile(dataFile, data, error)) return Usage("--data " + dataFile + ": " + error);
    } else if (local || g.server.empty()) {
      data = cfgnav::EmbeddedDataSet();
    }
  } catch (const std::exception& e) {
    return Usage("the data set cannot be loaded: " + std::string(e.what()));
  }

  if (command->kind == Kind::Serve) return Serve(std::move(data), port, maxBody);

  // Standard output and the trace destination must take text before any
  // request is sent.
  if (write(STDOUT_FILENO, "", 0) != 0) {
    return OutputFailed(errno);
  }
  if (!g.trace.empty()) {
    std::string error;
    if (!TraceWritable(g.trace, error)) return Usage("--trace " + g.trace + ": cannot be written: " + error);
    PLMCfgInTraceClass::SetActivated(true);
    if (!PLMCfgInTraceClass::SetDestination(g.trace)) return Usage("--trace " + g.trace + ": cannot be opened");
  } else {
    PLMCfgInTraceClass::SetActivated(false);
  }
  if (g.testProvider) QORCfgInfraServices::SetTSTProvider(true);

  std::unique_ptr<cfgnav::DemoServer> embedded;
  if (g.server.empty()) {
    std::string error;
    try {
      embedded.reset(new cfgnav::DemoServer(data));
      if (!embedded->Start(0, error)) embedded.reset();
    } catch (const std::exception& e) {
      error = e.what();
      embedded.reset();
    }
    if (!embedded) {
      Message("the embedded demo server cannot start: " + error);
      return kExitNoServer;
    }
    cfgnav::FillAttributeStore(data);
  }

  const long timeoutMs = g.timeout > 0 ? static_cast<long>(std::llround(g.timeout * 1000.0)) : 0;
  if (command->kind == Kind::Demo) return cfgnav::RunDemoTour(*embedded, timeoutMs);

  QORWebSettings settings = QORWebSettings::FromEnvironment();
  settings.baseUrl = embedded ? embedded->Url() : g.server;
  if (timeoutMs > 0) settings.totalTimeoutMs = timeoutMs;
  cfgnav::ProgressLine progress([](std::string_view text) {
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // A progress line that cannot be shown is not an error.
    }
  });
  if (cfgnav::ProgressWanted(STDERR_FILENO, g.noProgress))
    settings.progress = [&progress](uint64_t received, uint64_t total) { progress.Update(received, total); };
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  // One call per process: an answer's memory, and the parser's, go back as
  // soon as they are used.
  QORCfgWebServices::KeepAnswerBuffers(false);
  QOROmxJson::KeepParserMemory(false);

  ErrorCollector errors;
  errors.Install(!g.trace.empty(), g.verbose);
  cfgnav::Sink out(STDOUT_FILENO);
  int32_t rc = 0;
  try {
    rc = command->run([&](const cfgnav::Report& report) {
      progress.Finish();
      if (g.human)
        cfgnav::WriteHuman(report, out);
      else
        cfgnav::WriteJson(report, out);
    });
  } catch (const std::exception& e) {
    progress.Finish();
    errors.Remove();
    Message(command->app->get_name() + ": the operation stopped with an exception: " + e.what());
    return kExitFailed;
  }
  errors.Remove();
  QORCfgWebServices::SetTransport(nullptr);
  if (rc < 0) Message(command->app->get_name() + ": " + cfgnav::ResultName(rc) + ": " + errors.Reason());
  if (!out.Flush()) {
    return OutputFailed(out.Error());
  }
  return Done(rc < 0 ? kExitFailed : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe, a client of the demo server) is
  // a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // Large blocks (answers, parsed documents, record tables) are mapped on
  // their own, so each goes back to the system when freed instead of
  // staying in the heap beside the next one.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  int status;
  try {
    status = Run(argc, argv);
  } catch (const std::exception& e) {
    Message(std::string("stopped with an exception: ") + e.what());
    status = kExitFailed;
  } catch (...) {
    Message("stopped with an unknown exception");
    status = kExitFailed;
  }
  std::fflush(stdout);
  Leave(status);
}
