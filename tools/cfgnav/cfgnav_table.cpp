#include "cfgnav_table.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>

#include "cfgnav_help.h"
#include "cfgnav_options.h"
#include "cfgnav_process.h"

namespace cfgnav {
namespace {

const char* const kFooter =
    "Each command prints one JSON object with \"rc\", \"code\" and its outputs on standard output;\n"
    "a failed operation also prints one line 'cfgnav: COMMAND: CAUSE (RC)' on standard error.\n"
    "Exit status: 0 result code not negative, 1 negative, 2 usage error, invalid input or a\n"
    "setting that cannot work, 3 the embedded server cannot start, 4 the output cannot be\n"
    "written, 128 + the signal when stopped by one (130 SIGINT, 143 SIGTERM, 129 SIGHUP).";

// ---------------------------------------------------------------------------
// Argument checks, as CLI11 validators.

const CLI::Validator kNonEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty value is not allowed") : std::string(); }, "",
    "non-empty");

CLI::Validator IdCheck(const char* what, bool withCompiledForm) {
  return CLI::Validator(
      [what, withCompiledForm](std::string& value) {
        const std::string pid(withCompiledForm ? SplitDomainArg(value).pid : std::string_view(value));
        return IsPlausibleId(pid) ? std::string() : BadId(what, pid);
      },
      "", "plausible id");
}

// A base URL of the shape http(s)://something, without blanks or control
// characters (the platform's check); its query, fragment and syntax are
// named once the settings are made. The message does not repeat it.
const CLI::Validator kServerUrl([](std::string& url) { return NotAnHttpUrl(url); }, "", "URL");

// A plain decimal number of seconds from 0.001 to 86400.
const CLI::Validator kDuration(
    [](std::string& text) {
      double seconds = 0;
      return ParseDuration(text, seconds) ? std::string()
                                          : std::string("expected a duration from 1ms to 24h: 90, 1.5s, 500ms, 2m, 1h");
    },
    "DURATION");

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

// ---------------------------------------------------------------------------
// The table.

void DefineArg(Arg arg, CLI::App* sub, Args& a) {
  switch (arg) {
    case Arg::None:
      break;
    case Arg::EachPid:
      a.ids.Define(sub, "PID",
                   "Physical ids; one JSON line per id, in their order, with more than one, --lines or --ids-from",
                   false);
      break;
    case Arg::EntityPids:
      a.ids.Define(sub, "PID", "Physical ids of the entities", false);
      break;
    case Arg::InstancePids:
      a.ids.Define(sub, "PID", "Physical ids of the instances", false);
      break;
    case Arg::DomainPids:
      a.ids.Define(sub, "PID[=COMPILED_FORM]", "Physical id, with the compiled form as text", true);
      break;
    case Arg::ConfigurationId:
      sub->add_option("CONFIGURATION_ID", a.configurationId, "Id of the product configuration")
          ->required()
          ->check(IdCheck("product configuration id", false));
      break;
    case Arg::ListForm:
      sub->add_flag("--list-form", a.listForm, "Use the list form (no cross-revision graphs)");
      break;
    case Arg::Port:
      sub->add_option("--port", a.port, "Port (0: a free one); the URL is printed")->check(CLI::Range(0, 65535));
      break;
    case Arg::DataFile:
      sub->add_option("--data", a.dataFile, "Data set to serve instead of the bundled one")
          ->type_name("FILE")
          ->check(kNonEmpty);
      break;
    case Arg::MaxBody:
      sub->add_option("--max-body", a.maxBody, "Largest request body accepted, after decoding (default 32 MiB)")
          ->type_name("BYTES")
          ->check(CLI::Range(size_t(1), size_t(1) << 40));
      break;
    case Arg::HelpTopic:
      sub->add_option("COMMAND", a.helpTopic, "The command");
      break;
  }
}

int32_t IsUnique(Args&, const std::string& id, const Emit& e) { return RunIsUnique(id, e); }
int32_t HasRevisions(Args&, const std::string& id, const Emit& e) { return RunHasRevisions(id, e); }
int32_t Dictionaries(Args&, const std::string& id, const Emit& e) { return RunDictionaries(id, e); }
int32_t Info(Args& a, const std::string&, const Emit& e) { return RunInfo(a.ids.list, a.listForm, e); }
int32_t Frozen(Args& a, const std::string&, const Emit& e) { return RunFrozen(a.ids.list, e); }
int32_t Domains(Args& a, const std::string&, const Emit& e) { return RunDomains(a.ids.list, e); }
int32_t Members(Args& a, const std::string&, const Emit& e) { return RunMembers(a.configurationId, e); }

const char* const kDemoFooter =
    "Exit status: 0 when every operation succeeded, 1 otherwise, 2 usage error,\n"
    "3 the embedded server cannot start, 4 the output cannot be written.";
const char* const kServeFooter =
    "Prints the server's URL on standard output, then serves until SIGINT, SIGTERM or SIGHUP.\n"
    "A request must arrive within 10 s of its connection; its client has 30 s to take the answer.\n"
    "Exit status: 0 after a stop signal, 2 usage error or a data set that cannot be loaded,\n"
    "3 the server cannot start, 4 the URL cannot be written.";

const CommandEntry kCommands[] = {
    {"is-unique", "Whether each object is unique in the database", Kind::EachId, {Arg::EachPid}, IsUnique, nullptr},
    {"has-revisions",
     "Whether each object has configuration revisions",
     Kind::EachId,
     {Arg::EachPid},
     HasRevisions,
     nullptr},
    {"dictionaries",
     "Dictionaries attached to each configured entity",
     Kind::EachId,
     {Arg::EachPid},
     Dictionaries,
     nullptr},
    {"info",
     "Configuration context of several entities at once",
     Kind::Operation,
     {Arg::ListForm, Arg::EntityPids},
     Info,
     nullptr},
    {"frozen", "Whether instances belong to a frozen evolution", Kind::Operation, {Arg::InstancePids}, Frozen, nullptr},
    {"domains",
     "Available effectivity domains of filterable instances",
     Kind::Operation,
     {Arg::DomainPids},
     Domains,
     nullptr},
    {"members", "Members of a product configuration", Kind::Operation, {Arg::ConfigurationId}, Members, nullptr},
    {"demo", "A guided tour of every operation against the embedded server", Kind::Demo, {}, nullptr, kDemoFooter},
    {"serve",
     "Run the demo server on 127.0.0.1 until interrupted",
     Kind::Serve,
     {Arg::Port, Arg::DataFile, Arg::MaxBody},
     nullptr,
     kServeFooter},
    {"help", "Help on cfgnav or on one command", Kind::Help, {Arg::HelpTopic}, nullptr, ""},
};

// " (did you mean 'NAME'?)" for a likely typo of a name, or "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& names) {
  const std::string nearest = NearestName(word, names);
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

}  // namespace

void IdArgs::Define(CLI::App* sub, const char* name, const char* description, bool compiledForm) {
  withCompiledForm = compiledForm;
  sub->add_option(name, args, description)->check(IdCheck("physical id", compiledForm));
  sub->add_option("--ids-from", file,
                  compiledForm ? "Read one PID[=COMPILED_FORM] per line from FILE ('-': standard input)"
                               : "Read one physical id per line from FILE ('-': standard input)")
      ->type_name("FILE")
      ->check(kNonEmpty);
}

std::string IdArgs::Read() {
  if (std::string error = ReadIds(args, file, withCompiledForm, list); !error.empty()) return error;
  if (list.ids.empty()) return "expected at least one id, as arguments or with --ids-from";
  return std::string();
}

const CommandEntry* FindCommand(const char* word) {
  for (const CommandEntry& entry : kCommands) {
    if (std::strcmp(entry.name, word) == 0) return &entry;
  }
  return nullptr;
}

// The options that name a credential, a certificate, a cookie file or the
// proxy.
void DefineFileOptions(CLI::App& app, Globals& g) {
  // Each takes one non-empty value, shown in the help as `value`.
  auto text = [&app](const char* name, std::string& target, const char* value, const char* help) {
    app.add_option(name, target, help)->type_name(value)->check(kNonEmpty);
  };
  text("--token-file", g.web.tokenFile, "FILE", "Send the first line of FILE as the Authorization value (never shown)");
  text("--token-command", g.web.tokenCommand, "CMD",
       "Send the first line CMD prints as the Authorization value, run again after a 401 (your own command line, "
       "run by /bin/sh -c within --timeout; never shown)");
  app.add_flag("--negotiate", g.web.negotiate,
               "Kerberos single sign-on with the ticket kinit left (QOR_WS_AUTH=negotiate)");
  text("--cacert", g.web.cacert, "FILE", "CA bundle to verify the server with (default: the system's)");
  text("--cert", g.web.cert, "FILE", "Client certificate (PEM) to show the server; it may hold its key");
  text("--key", g.web.key, "FILE", "Private key (PEM) of the client certificate");
  text("--key-password-file", g.web.keyPasswordFile, "FILE",
       "Decrypt the client key with the first line of FILE (never shown)");
  text("--cookie-file", g.web.cookieFile, "FILE",
       "Start with the cookies of FILE (Netscape format), which is only read");
  text("--cookie-jar", g.web.cookieJar, "FILE", "Write the cookies to FILE (mode 0600) whenever they change");
  text("--proxy", g.web.proxy, "URL",
       "Proxy to tunnel every request through, http://host:port or https://host:port (default: QOR_WS_PROXY, else "
       "the environment's)");
}

void DefineGlobals(CLI::App& app, Globals& g) {
  app.set_version_flag("--version", std::function<std::string()>(VersionText),
                       "Show the versions of cfgnav and of the libraries it runs on");
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(0, 1);
  // Global options may also follow the command.
  app.fallthrough();
  app.footer(kFooter);
  app.add_option("--server", g.web.server, "Base URL that request paths are appended to (default: QOR_WS_BASE_URL)")
      ->type_name("URL")
      ->check(kNonEmpty)
      ->check(kServerUrl);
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
  app.add_option_function<std::string>(
         "--deadline", [&g](const std::string& text) { ParseDuration(text, g.deadline); },
         "Time allowed for the whole command, every id and retry included (90, 1.5s, 500ms, 2m)")
      ->type_name("DURATION")
      ->check(kNonEmpty)
      ->check(kDuration);
  app.add_option("--connect-timeout", g.connectTimeout, "Time allowed for each connection (0.001 to 86400, default 10)")
      ->type_name("SECONDS")
      ->check(kNonEmpty)
      ->check(kSeconds);
  app.add_option("--retries", g.web.retries, "Extra attempts after a transient failure (0 to 10, default 2)")
      ->type_name("N")
      ->check(CLI::Range(0, 10));
  DefineFileOptions(app, g);
  app.add_option("-o,--output", g.output, "Write the result to FILE, replaced only once it is complete")
      ->type_name("FILE")
      ->check(kNonEmpty);
  app.add_option("--parallel", g.parallel, "Calls at once for several ids of one command (1 to 64, default 4)")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app.add_flag("--lines", g.lines, "One JSON line per id with its \"id\", however many ids (as --ids-from does)");
  app.add_flag("--human", g.human, "A readable table instead of JSON");
  app.add_flag("--verbose", g.verbose, "Also show the raw error lines of a failed operation on standard error");
  app.add_flag("--no-progress", g.noProgress,
               "No progress line on standard error during a long transfer or over several ids");
}

bool ParseDuration(const std::string& text, double& seconds) {
  if (text.empty() || text.size() > 32) return false;
  size_t digits = 0;
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
  if (digits == 0) return false;
  const std::string number = text.substr(0, digits), unit = text.substr(digits);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end == nullptr || *end != '\0') return false;
  double scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  if (unit == "ms") scale = 0.001;
  if (unit == "m") scale = 60;
  if (unit == "h") scale = 3600;
  const double s = value * scale;
  if (scale == 0 || !(s >= 0.001 && s <= 86400.0)) return false;
  seconds = s;
  return true;
}

std::vector<Command> DefineCommands(CLI::App& app, Args& a) {
  std::vector<Command> commands;
  for (const CommandEntry& entry : kCommands) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.help);
    for (const Arg arg : entry.args) DefineArg(arg, sub, a);
    if (entry.footer) sub->footer(entry.footer);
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

}  // namespace cfgnav
