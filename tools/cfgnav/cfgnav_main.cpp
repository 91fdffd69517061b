// cfgnav: the configuration services from the shell, one command per
// operation, with an embedded demo server.
//
// Exit status: 0 when the result code is not negative, 1 when it is (or the
// operation stopped with an exception), 2 for a usage error, invalid input or
// a setting that cannot work, 3 when the demo server cannot start, 4 when the
// output cannot be written, 128 + the signal on SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/auxv.h>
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
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"
#include "QORSystem.h"
#include "QORVersion.h"
#include "cfgnav_batch.h"
#include "cfgnav_cause.h"
#include "cfgnav_commands.h"
#include "cfgnav_demo.h"
#include "cfgnav_help.h"
#include "cfgnav_ids.h"
#include "cfgnav_options.h"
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
    "a failed operation also prints one line 'cfgnav: COMMAND: CAUSE (RC)' on standard error.\n"
    "Exit status: 0 result code not negative, 1 negative, 2 usage error, invalid input or a\n"
    "setting that cannot work, 3 the embedded server cannot start, 4 the output cannot be\n"
    "written, 130 interrupted (SIGINT).";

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

CLI::Validator IdCheck(const char* what, bool withCompiledForm) {
  return CLI::Validator(
      [what, withCompiledForm](std::string& value) {
        const std::string pid(withCompiledForm ? cfgnav::SplitDomainArg(value).pid : std::string_view(value));
        return cfgnav::IsPlausibleId(pid) ? std::string() : cfgnav::BadId(what, pid);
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

// Standard output refused the tool's text: exit 4 with the reason.
int OutputFailed(int err) {
  Message(std::string("standard output: cannot be written: ") + std::strerror(err));
  return kExitOutput;
}

// Writes `text` to standard output: 0, or kExitOutput when it cannot.
int WriteOut(const std::string& text) {
  cfgnav::Sink out(STDOUT_FILENO);
  out.Put(text);
  return out.Flush() ? 0 : OutputFailed(out.Error());
}

// ---------------------------------------------------------------------------
// Error lines of a failed operation.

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

// ---------------------------------------------------------------------------

// Starts a demo server on 127.0.0.1 serving `data` within `limits`; null,
// with a message, when it cannot start.
std::unique_ptr<cfgnav::DemoServer> StartServer(cfgnav::DataSet data, int port, const char* what,
                                                const cfgnav::DemoServerLimits& limits = {}) {
  std::unique_ptr<cfgnav::DemoServer> server;
  std::string error;
  try {
    server.reset(new cfgnav::DemoServer(std::move(data), limits));
    if (!server->Start(port, error)) server.reset();
  } catch (const std::exception& e) {
    error = e.what();
    server.reset();
  }
  if (!server) Message(std::string(what) + " cannot start: " + error);
  return server;
}

// Serves in the foreground until SIGINT or SIGTERM.
int Serve(cfgnav::DataSet data, int port, size_t maxBody) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads exist, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  cfgnav::DemoServerLimits limits;
  limits.maxRequestBytes = maxBody;
  const std::unique_ptr<cfgnav::DemoServer> server = StartServer(std::move(data), port, "the demo server", limits);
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

struct Globals {
  std::string server, trace, tokenFile, cacert, output;
  double timeout = 0, connectTimeout = 0;  // seconds; 0: the settings' own
  int retries = -1;                        // -1: the settings' own
  int parallel = 4;                        // calls at once over several ids
  bool demo = false, testProvider = false, human = false, verbose = false, noProgress = false, lines = false;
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
  // An error message, or empty.
  std::string Read() {
    if (std::string error = cfgnav::ReadIds(args, file, withCompiledForm, list); !error.empty()) return error;
    if (list.ids.empty()) return "expected at least one id, as arguments or with --ids-from";
    return std::string();
  }
};

// What the commands take from their arguments.
struct Args {
  std::string configurationId, dataFile, helpTopic;
  IdArgs ids;
  bool listForm = false;
  int port = 0;
  size_t maxBody = cfgnav::kMaxRequestBytes;
};

// One command: its name and help, how it defines its arguments, and for an
// operation what it runs once every argument is checked: `run`, or `one`
// for each id of a command that takes several.
struct CommandEntry {
  enum class Kind { Operation, Demo, Serve, Help };
  const char* name;
  const char* help;
  Kind kind;
  void (*define)(CLI::App*, Args&);
  int32_t (*run)(Args&, const cfgnav::Emit&);
  int32_t (*one)(const std::string& pid, const cfgnav::Emit&) = nullptr;
};
using Kind = CommandEntry::Kind;

void SeveralPids(CLI::App* sub, Args& a) {
  a.ids.Define(sub, "PID",
               "Physical ids; one JSON line per id, in their order, with more than one, --lines or --ids-from", false);
}

const CommandEntry kCommands[] = {
    {"is-unique", "Whether each object is unique in the database", Kind::Operation, SeveralPids, nullptr,
     cfgnav::RunIsUnique},
    {"has-revisions", "Whether each object has configuration revisions", Kind::Operation, SeveralPids, nullptr,
     cfgnav::RunHasRevisions},
    {"dictionaries", "Dictionaries attached to each configured entity", Kind::Operation, SeveralPids, nullptr,
     cfgnav::RunDictionaries},
    {"info", "Configuration context of several entities at once", Kind::Operation,
     [](CLI::App* sub, Args& a) {
       sub->add_flag("--list-form", a.listForm, "Use the list form (no cross-revision graphs)");
       a.ids.Define(sub, "PID", "Physical ids of the entities", false);
     },
     [](Args& a, const cfgnav::Emit& e) { return cfgnav::RunInfo(a.ids.list, a.listForm, e); }},
    {"frozen", "Whether instances belong to a frozen evolution", Kind::Operation,
     [](CLI::App* sub, Args& a) { a.ids.Define(sub, "PID", "Physical ids of the instances", false); },
     [](Args& a, const cfgnav::Emit& e) { return cfgnav::RunFrozen(a.ids.list, e); }},
    {"domains", "Available effectivity domains of filterable instances", Kind::Operation,
     [](CLI::App* sub, Args& a) {
       a.ids.Define(sub, "PID[=COMPILED_FORM]", "Physical id, with the compiled form as text", true);
     },
     [](Args& a, const cfgnav::Emit& e) { return cfgnav::RunDomains(a.ids.list, e); }},
    {"members", "Members of a product configuration", Kind::Operation,
     [](CLI::App* sub, Args& a) {
       sub->add_option("CONFIGURATION_ID", a.configurationId, "Id of the product configuration")
           ->required()
           ->check(IdCheck("product configuration id", false));
     },
     [](Args& a, const cfgnav::Emit& e) { return cfgnav::RunMembers(a.configurationId, e); }},
    {"demo", "A guided tour of every operation against the embedded server", Kind::Demo,
     [](CLI::App* sub, Args&) {
       sub->footer(
           "Exit status: 0 when every operation succeeded, 1 otherwise, 2 usage error,\n"
           "3 the embedded server cannot start, 4 the output cannot be written.");
     },
     nullptr},
    {"serve", "Run the demo server on 127.0.0.1 until interrupted", Kind::Serve,
     [](CLI::App* sub, Args& a) {
       sub->add_option("--port", a.port, "Port (0: a free one); the URL is printed")->check(CLI::Range(0, 65535));
       sub->add_option("--data", a.dataFile, "Data set to serve instead of the bundled one")
           ->type_name("FILE")
           ->check(kNonEmpty);
       sub->add_option("--max-body", a.maxBody, "Largest request body accepted, after decoding (default 32 MiB)")
           ->type_name("BYTES")
           ->check(CLI::Range(size_t(1), size_t(1) << 40));
       sub->footer(
           "Prints the server's URL on standard output, then serves until SIGINT or SIGTERM.\n"
           "A request must arrive within 10 s of its connection; its client has 30 s to take the answer.\n"
           "Exit status: 0 after an interrupt, 2 usage error or a data set that cannot be loaded,\n"
           "3 the server cannot start, 4 the URL cannot be written.");
     },
     nullptr},
    {"help", "Help on cfgnav or on one command", Kind::Help,
     [](CLI::App* sub, Args& a) {
       sub->add_option("COMMAND", a.helpTopic, "The command");
       sub->footer("");
     },
     nullptr},
};

// A command of the table with its CLI11 subcommand.
struct Command {
  const CommandEntry* entry;
  CLI::App* app;
};

void DefineGlobals(CLI::App& app, Globals& g) {
  app.set_version_flag("--version", std::function<std::string()>(cfgnav::VersionText),
                       "Show the versions of cfgnav and of the libraries it runs on");
  app.formatter(std::make_shared<cfgnav::HelpFormatter>());
  app.require_subcommand(0, 1);
  // Global options may also follow the command.
  app.fallthrough();
  app.footer(kFooter);
  app.add_option("--server", g.server, "Base URL that request paths are appended to (default: QOR_WS_BASE_URL)")
      ->type_name("URL")
      ->check(kNonEmpty)
      ->check(kUrlCheck);
  app.add_flag("--demo", g.demo, "Ask the embedded demo server and its sample data instead of a server");
  app.add_option("--trace", g.trace, "Turn tracing on, writing its lines to FILE ('-': standard error)")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_flag("--test-provider", g.testProvider, "The platform reports a test provider: no request is sent");
  app.add_option("--timeout", g.timeout,
                 "Total time allowed for each request, retries included (0.001 to 86400, default 120)")
      ->type_name("SECONDS")
      ->check(kNonEmpty)
      ->check(kSeconds);
  app.add_option("--connect-timeout", g.connectTimeout, "Time allowed for each connection (0.001 to 86400, default 10)")
      ->type_name("SECONDS")
      ->check(kNonEmpty)
      ->check(kSeconds);
  app.add_option("--retries", g.retries, "Extra attempts after a transient failure (0 to 10, default 2)")
      ->type_name("N")
      ->check(CLI::Range(0, 10));
  app.add_option("--token-file", g.tokenFile, "Send the first line of FILE as the Authorization value (never shown)")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_option("--cacert", g.cacert, "CA bundle to verify the server with (default: the system's)")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_option("-o,--output", g.output, "Write the result to FILE, replaced only once it is complete")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_option("--parallel", g.parallel, "Calls at once for several ids of one command (1 to 64, default 4)")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app.add_flag("--lines", g.lines, "One JSON line per id with its \"id\", however many ids (as --ids-from does)");
  app.add_flag("--human", g.human, "A readable table instead of JSON");
  app.add_flag("--verbose", g.verbose, "Also show the raw error lines of a failed operation on standard error");
  app.add_flag("--no-progress", g.noProgress, "No progress line on standard error during a long transfer");
}

std::vector<Command> DefineCommands(CLI::App& app, Args& a) {
  std::vector<Command> commands;
  for (const CommandEntry& entry : kCommands) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.help);
    entry.define(sub, a);
    commands.push_back({&entry, sub});
  }
  // Words that name no command stay in remaining(), for a message that
  // names them (set last: subcommands would inherit it).
  app.allow_extras();
  return commands;
}

// Parses the command line: -1 to go on, else the exit status.
int Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help and --version: their text goes through the checked output.
    std::ostringstream text, errors;
    const int status = app.exit(e, text, errors);
    const int written = WriteOut(text.str());
    return written != 0 ? written : status;
  } catch (const CLI::ParseError& e) {
    return Usage(std::string(e.what()) + " (see cfgnav --help)");
  }
  return -1;
}

// " (did you mean 'NAME'?)" for a likely typo of a name, or "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& names) {
  const std::string nearest = cfgnav::NearestName(word, names);
  return nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)";
}

// The long option names ("--server") of the apps.
std::vector<std::string> OptionNames(std::initializer_list<const CLI::App*> apps) {
  std::vector<std::string> names;
  for (const CLI::App* app : apps) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// The command given, or null with the usage error in `status`.
const Command* Selected(CLI::App& app, const std::vector<Command>& commands, int& status) {
  const Command* command = nullptr;
  for (const Command& c : commands) {
    if (c.app->parsed()) command = &c;
  }
  const std::vector<std::string> rest = app.remaining();
  if (!command) {
    // CLI11 leaves a word that names no command among the remaining ones.
    if (!rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
      std::vector<std::string> names;
      names.reserve(commands.size());
      for (const Command& c : commands) names.push_back(c.app->get_name());
      status =
          Usage("unknown command '" + rest.front() + "'" + DidYouMean(rest.front(), names) + " (see cfgnav --help)");
    } else if (!rest.empty() && rest.front().rfind("--", 0) == 0) {
      status = Usage("unknown option '" + rest.front() + "'" + DidYouMean(rest.front(), OptionNames({&app})) +
                     " (see cfgnav --help)");
    } else {
      status = Usage("expected a command (see cfgnav --help)");
    }
    return nullptr;
  }
  if (!rest.empty()) {
    const std::string suggestion =
        rest.front().rfind("--", 0) == 0 ? DidYouMean(rest.front(), OptionNames({&app, command->app})) : std::string();
    status = Usage("unexpected argument '" + rest.front() + "'" + suggestion + " (see cfgnav --help)");
    return nullptr;
  }
  return command;
}

int Help(CLI::App& app, const std::vector<Command>& commands, const std::string& topic) {
  if (topic.empty()) return WriteOut(app.get_formatter()->make_help(&app, "cfgnav", CLI::AppFormatMode::Normal));
  std::vector<std::string> names;
  for (const Command& c : commands) {
    if (c.app->get_name() == topic) return WriteOut(c.app->help("cfgnav"));
    names.push_back(c.app->get_name());
  }
  return Usage("help: unknown command '" + topic + "'" + DidYouMean(topic, names) + " (see cfgnav --help)");
}

// Which server an operation asks: --server, else QOR_WS_BASE_URL, else the
// embedded one when --demo says so; nothing is ever answered from the demo
// data unasked. -1 to go on, else the exit status.
int CheckServer(const Command& command, const Globals& g) {
  const Kind kind = command.entry->kind;
  if (kind != Kind::Operation && !g.server.empty()) return Usage("--server does not apply to 'demo' and 'serve'");
  if (kind == Kind::Serve && g.demo) return Usage("--demo does not apply to 'serve'");
  if (kind != Kind::Operation) return -1;
  if (g.demo && !g.server.empty()) return Usage("--demo and --server exclude each other");
  const char* env = std::getenv("QOR_WS_BASE_URL");
  if (!g.demo && g.server.empty() && (env == nullptr || *env == '\0'))
    return Usage(command.app->get_name() +
                 ": no server to ask: give --server URL, set QOR_WS_BASE_URL, or use --demo for the demo data");
  return -1;
}

// The data set the command serves: the file of `serve --data`, the bundled
// one for the demo server, none against another server. -1 to go on, else
// the exit status.
int LoadData(const CommandEntry& entry, const Globals& g, const Args& a, cfgnav::DataSet& data) {
  try {
    if (entry.kind == Kind::Serve && !a.dataFile.empty()) {
      std::string error;
      if (!cfgnav::LoadDataSetFile(a.dataFile, data, error)) return Usage("--data " + a.dataFile + ": " + error);
    } else if (entry.kind != Kind::Operation || g.demo) {
      data = cfgnav::EmbeddedDataSet();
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
void InstallTransport(const Globals& g, QORWebSettings settings, cfgnav::ProgressLine& progress) {
  if (cfgnav::ProgressWanted(STDERR_FILENO, g.noProgress))
    settings.progress = [&progress](uint64_t received, uint64_t total) { progress.Update(received, total); };
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  // One call per process: an answer's memory, and the parser's, go back as
  // soon as they are used.
  QORCfgWebServices::KeepAnswerBuffers(false);
  QOROmxJson::KeepParserMemory(false);
}

// Where the result goes: standard output, or the file of --output (its
// temporary until committed). -1 to go on, else the exit status.
const char* volatile gTemporaryOutput = nullptr;

void RemoveOutputAndLeave(int sig) {
  if (const char* path = gTemporaryOutput) unlink(path);
  _exit(128 + sig);
}

int OpenOutput(const Globals& g, std::unique_ptr<cfgnav::OutputFile>& file, int& fd) {
  fd = STDOUT_FILENO;
  if (g.output.empty()) return -1;
  file.reset(new cfgnav::OutputFile(g.output));
  std::string error;
  if (!file->Open(error)) {
    Message("--output " + g.output + ": cannot be written: " + error);
    return kExitOutput;
  }
  fd = file->Fd();
  // An interrupt, a termination or a hang-up leaves no partial file behind
  // either.
  gTemporaryOutput = file->TemporaryPath();
  struct sigaction action {};
  action.sa_handler = RemoveOutputAndLeave;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  return -1;
}

// Flushes the result and puts the output file in place: the exit status.
int CloseOutput(const Globals& g, cfgnav::Sink& out, std::unique_ptr<cfgnav::OutputFile>& file, int status) {
  // The process may end without unwinding (Done): a result that is not kept
  // is removed here.
  const bool flushed = out.Flush();
  if (!flushed && !file) return OutputFailed(out.Error());
  std::string error;
  if (!flushed) {
    error = std::strerror(out.Error());
    file->Abandon();
  } else if (file) {
    file->Commit(error);
  }
  // Cleared once the temporary file is renamed or removed, so that a signal
  // before then still removes it.
  gTemporaryOutput = nullptr;
  if (!error.empty()) {
    Message("--output " + g.output + ": cannot be written: " + error);
    return kExitOutput;
  }
  return status;
}

void Write(const Globals& g, const cfgnav::Report& report, cfgnav::Sink& out) {
  if (g.human)
    cfgnav::WriteHuman(report, out);
  else
    cfgnav::WriteJson(report, out);
}

// One call of a command over several ids, rendered, with its id first.
cfgnav::BatchItem CallOne(const CommandEntry& entry, const Globals& g, std::string_view pid) {
  cfgnav::BatchItem item;
  const std::string id(pid);
  cfgnav::Sink text;
  try {
    item.rc = entry.one(id, [&](const cfgnav::Report& report) {
      cfgnav::Report withId;
      withId.push_back({"id", [&id](cfgnav::Values& v) { v.Text(id); }, 0, {}});
      withId.insert(withId.end(), report.begin(), report.end());
      Write(g, withId, text);
    });
    if (item.rc < 0)
      item.error = id + ": " + cfgnav::Cause(item.rc, QORCfgWebServices::LastFailure(), {}) + " (" +
                   cfgnav::ResultName(item.rc) + ")";
  } catch (const std::exception& e) {
    item.rc = E_FAIL;
    item.error = id + ": the operation stopped with an exception: " + e.what();
  }
  item.text = text.Text();
  return item;
}

// A command over several ids: the calls over --parallel connections, one
// result per id in input order, and the exit status 1 when any failed.
int OperateBatch(const Command& command, const Globals& g, Args& a, const QORWebSettings& settings) {
  std::unique_ptr<cfgnav::OutputFile> file;
  int fd = STDOUT_FILENO;
  if (const int status = OpenOutput(g, file, fd); status >= 0) return status;
  // No progress line: many transfers at once have no one line to show.
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
  QORCfgWebServices::KeepAnswerBuffers(false);
  ErrorCollector errors;
  errors.Install(!g.trace.empty(), g.verbose, false);
  cfgnav::SetStdoutAside(false);
  cfgnav::Sink out(fd);
  const std::vector<std::string_view>& ids = a.ids.list.ids;
  const std::string name = command.app->get_name();
  bool failed = false;
  cfgnav::RunBatch(
      ids.size(), g.parallel, [&](size_t i) { return CallOne(*command.entry, g, ids[i]); },
      [&](size_t i, cfgnav::BatchItem& item) {
        if (g.human && i > 0) out.Put('\n');
        out.Put(item.text);
        if (item.rc < 0) {
          failed = true;
          Message(name + ": " + item.error);
        }
      });
  errors.Remove();
  QORCfgWebServices::SetTransport(nullptr);
  return Done(CloseOutput(g, out, file, failed ? kExitFailed : 0));
}

// Runs one operation and writes its result, then its error line if it
// failed.
int Operate(const Command& command, const Globals& g, Args& a, const QORWebSettings& settings) {
  cfgnav::ProgressLine progress([](std::string_view text) {
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // A progress line that cannot be shown is not an error.
    }
  });
  std::unique_ptr<cfgnav::OutputFile> file;
  int fd = STDOUT_FILENO;
  if (const int status = OpenOutput(g, file, fd); status >= 0) return status;
  InstallTransport(g, settings, progress);
  ErrorCollector errors;
  errors.Install(!g.trace.empty(), g.verbose);
  cfgnav::Sink out(fd);
  int32_t rc = 0;
  const std::string name = command.app->get_name();
  try {
    const cfgnav::Emit emit = [&](const cfgnav::Report& report) {
      progress.Finish();
      Write(g, report, out);
    };
    rc = command.entry->run ? command.entry->run(a, emit) : command.entry->one(std::string(a.ids.list.ids[0]), emit);
  } catch (const std::exception& e) {
    progress.Finish();
    errors.Remove();
    Message(name + ": the operation stopped with an exception: " + e.what());
    return kExitFailed;
  }
  errors.Remove();
  const QORWebFailure failure = QORCfgWebServices::LastFailure();
  QORCfgWebServices::SetTransport(nullptr);
  if (rc < 0)
    Message(name + ": " + cfgnav::Cause(rc, failure, errors.Messages()) + " (" + cfgnav::ResultName(rc) + ")");
  return Done(CloseOutput(g, out, file, rc < 0 ? kExitFailed : 0));
}

long Milliseconds(double seconds) { return seconds > 0 ? static_cast<long>(std::llround(seconds * 1000.0)) : 0; }

// An operation or the tour, once every argument is checked: against the
// server given, or against the embedded demo server.
int Execute(const Command& command, Globals& g, Args& a, cfgnav::DataSet& data) {
  const bool embeddedServer = g.demo || command.entry->kind == Kind::Demo;
  // The tour always writes to standard output.
  if (const int status = PrepareOutputs(g, g.output.empty() || command.entry->kind == Kind::Demo); status >= 0)
    return status;
  cfgnav::SettingFlags flags;
  flags.server = g.server;
  flags.tokenFile = g.tokenFile;
  flags.cacert = g.cacert;
  flags.retries = g.retries;
  flags.timeoutMs = Milliseconds(g.timeout);
  flags.connectTimeoutMs = Milliseconds(g.connectTimeout);
  // Settings that can never work are refused before anything starts.
  std::string error;
  QORWebSettings settings = cfgnav::SettingsWith(flags, !embeddedServer, error);
  if (!error.empty()) return Usage(error);
  std::unique_ptr<cfgnav::DemoServer> embedded;
  if (embeddedServer) {
    // The embedded server answers only this process, whose requests are as
    // large as its ids make them: its body cap is its whole budget.
    cfgnav::DemoServerLimits limits;
    limits.maxRequestBytes = limits.budgetBytes;
    embedded = StartServer(data, 0, "the embedded demo server", limits);
    if (!embedded) return kExitNoServer;
    cfgnav::FillAttributeStore(data);
    settings.baseUrl = embedded->Url();
  }
  if (command.entry->kind == Kind::Demo) {
    cfgnav::Sink out(STDOUT_FILENO);
    const int status = cfgnav::RunDemoTour(*embedded, settings.totalTimeoutMs, out);
    return out.Flush() ? status : OutputFailed(out.Error());
  }
  // JSON Lines for several ids, and whenever asked for or the ids come from
  // a file, so that a script reading them knows the shape in advance.
  if (command.entry->one && (a.ids.list.ids.size() > 1 || g.lines || !a.ids.file.empty()))
    return OperateBatch(command, g, a, settings);
  return Operate(command, g, a, settings);
}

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
  cfgnav::DataSet data;
  if (const int loaded = LoadData(*command->entry, g, a, data); loaded >= 0) return loaded;
  if (kind == Kind::Serve) return Serve(std::move(data), a.port, a.maxBody);
  return Execute(*command, g, a, data);
}

// ---------------------------------------------------------------------------
// Start-up.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CFGNAV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CFGNAV_SANITIZED 1
#endif

// The command named on the command line, read before the arguments are
// parsed: the first word that names one, or "". A value of an option that
// names a command misleads it; it only chooses how memory is taken.
const char* CommandWord(int argc, char** argv) {
  static const char* const kNames[] = {"is-unique", "has-revisions", "dictionaries", "info",  "frozen",
                                       "domains",   "members",       "demo",         "serve", "help"};
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    for (const char* name : kNames) {
      if (std::strcmp(argv[i], name) == 0) return name;
    }
  }
  return "";
}

#ifndef CFGNAV_SANITIZED
// Whether transparent huge pages are given to memory that asks for them.
bool HugePagesOnRequest() {
  char text[128] = {};
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && (std::strstr(text, "[madvise]") != nullptr || std::strstr(text, "[always]") != nullptr);
}

// Whether the command line asks for a call whose answer can be large (the
// information of many entities), where huge pages repay a second start of
// the process (a few milliseconds, which a small call would only lose). The
// members of a configuration are left out: their answers are smaller, and
// the memory huge pages round up to would bring the largest of them close to
// the tool's memory bound. A word taken for a command that is not one costs
// that time, never a change of behaviour.
bool LargeAnswerLikely(int argc, char** argv) {
  constexpr int kManyIds = 64;
  if (std::strcmp(CommandWord(argc, argv), "info") != 0) return false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strncmp(argv[i], "--ids-from", 10) == 0) return true;
  }
  return argc > kManyIds;
}

// Most of a large call's time goes to the kernel clearing fresh 4 KiB pages
// for the answer, the parsed document and the records. The C library puts
// its heap on huge pages only when told so by the environment at start, so
// a call with a large answer starts the tool again once with that setting.
// It does not when the user set the variable (their setting stands), in a
// privileged process (where the variable is not passed on, which would start
// it again and again), or under a sanitizer, whose allocator ignores it.
// When the new start fails the tool runs on as it is.
//
// It runs before the libraries' initialisers, which the new start would
// repeat, and so touches neither the heap nor the C library's environment.
void UseHugePageHeap(int argc, char** argv, char** envp) {
  static char setting[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  constexpr size_t kMaxVariables = 1024;
  if (argc < 1 || argv == nullptr || envp == nullptr) return;
  size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (std::strncmp(envp[count], setting, 15) == 0 || count == kMaxVariables) return;
  }
  if (!LargeAnswerLikely(argc, argv) || getauxval(AT_SECURE) != 0 || !HugePagesOnRequest()) return;
  char* env[kMaxVariables + 2];
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = setting;
  env[count + 1] = nullptr;
  // By its own path, so that the process keeps its name.
  static char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  execve(self, argv, env);
}

// Called by the dynamic loader, with the arguments and the environment,
// before any library is initialised.
__attribute__((section(".preinit_array"), used)) void (*const kUseHugePageHeap)(int, char**, char**) = UseHugePageHeap;
#endif

// Where large blocks come from. By default (the information of many
// entities: answers of tens of megabytes) each block from 4 MiB up is mapped
// on its own, so that it goes back to the system when freed instead of
// staying in the heap beside the next one, which would raise the peak. The
// members of a configuration take blocks of a few megabytes one after the
// other: from the heap, which keeps what they free, each reuses the pages of
// the one before instead of having fresh ones cleared, at a small cost in
// peak memory.
void TuneHeap(int argc, char** argv) {
  if (std::strcmp(CommandWord(argc, argv), "members") == 0 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return;
  }
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// Descriptors 0, 1 and 2 that are closed at start are opened on /dev/null,
// so that no file the tool opens takes one of their numbers (an output file
// on descriptor 2 would receive the error lines). They are opened read-only:
// a write to standard output or error still fails as on a closed descriptor.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OccupyStandardDescriptors();
  // A reader that goes away (a closed pipe, a client of the demo server) is
  // a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  TuneHeap(argc, argv);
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
