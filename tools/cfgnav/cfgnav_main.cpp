// cfgnav: the configuration services from the shell, one command per
// operation, with an embedded demo server.
//
// Exit status: 0 when the result code is not negative, 1 when it is, 2 for
// a usage error or invalid input, 3 when the embedded server cannot start.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "PLMCfgInTraceClass.h"
#include "QORCfgInfraServices.h"
#include "QORCfgWebServices.h"
#include "QORVersion.h"
#include "cfgnav_commands.h"
#include "cfgnav_demo.h"
#include "cfgnav_output.h"
#include "demo_data.h"
#include "demo_server.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoServer = 3;

int Usage(const std::string& message) {
  std::fprintf(stderr, "cfgnav: %s\n", cfgnav::Printable(message, 300).c_str());
  return kExitUsage;
}

// An http(s) URL without blanks or control characters. It is never echoed:
// it may carry credentials.
bool PlausibleUrl(const std::string& url) {
  const bool http = url.rfind("http://", 0) == 0, https = url.rfind("https://", 0) == 0;
  if (!http && !https) return false;
  if (url.size() <= (https ? 8u : 7u) || url.size() > 2048) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string BadId(const std::string& what, const std::string& text) {
  return "not a plausible " + what + ": '" + cfgnav::Printable(text, 140) +
         "' (1 to 128 letters, digits, '.', '_', ':' or '-', starting with a letter or digit, without '..')";
}

// The first argument that is neither an option nor an option's value: the
// command word.
std::string FirstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--server" || arg == "--trace" || arg == "--timeout") {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    return arg;
  }
  return std::string();
}

// Seconds, as a plain decimal number, to milliseconds.
bool ParseTimeout(const std::string& text, long& out_ms) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0' || !(seconds >= 0.001 && seconds <= 86400.0)) return false;
  out_ms = static_cast<long>(std::llround(seconds * 1000.0));
  return true;
}

void SetTransport(const std::string& url, long totalTimeoutMs) {
  QORWebSettings settings = QORWebSettings::FromEnvironment();
  settings.baseUrl = url;
  if (totalTimeoutMs > 0) settings.totalTimeoutMs = totalTimeoutMs;
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
}

// Serves in the foreground until SIGINT or SIGTERM.
int Serve(cfgnav::DataSet data, int port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads exist, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  cfgnav::DemoServer server(std::move(data));
  std::string error;
  if (!server.Start(port, error)) {
    std::fprintf(stderr, "cfgnav: the demo server cannot start: %s\n", error.c_str());
    return kExitNoServer;
  }
  std::printf("%s\n", server.Url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe, a client of the demo server) is
  // a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Asks the configuration services of a PLM server, or of the embedded demo server.", "cfgnav"};
  app.set_version_flag("--version", "cfgnav " QOR_VERSION_STRING);
  app.require_subcommand(1);
  // Global options may also follow the command.
  app.fallthrough();
  app.footer(
      "Each command prints one JSON object with \"rc\", \"code\" and its outputs.\n"
      "Exit status: 0 result code not negative, 1 negative, 2 usage error or invalid input,\n"
      "3 the embedded server cannot start.");

  std::string serverUrl, traceFile;
  bool testProvider = false, human = false;
  std::string timeoutText;
  app.add_option("--server", serverUrl,
                 "Base URL that request paths are appended to; without it the embedded demo server is used")
      ->type_name("URL");
  app.add_option("--trace", traceFile, "Turn tracing on, writing its lines to FILE ('-': standard error)")
      ->type_name("FILE");
  app.add_flag("--test-provider", testProvider, "The platform reports a test provider: no request is sent");
  app.add_option("--timeout", timeoutText, "Total time allowed for each request (0.001 to 86400)")
      ->type_name("SECONDS");
  app.add_flag("--human", human, "A readable table instead of JSON");

  std::string uniquePid, revisionsPid, dictionariesPid, configurationId;
  std::vector<std::string> infoPids, frozenPids, domainArgs;
  bool listForm = false;
  int port = 0;
  std::string dataFile;

  CLI::App* isUnique = app.add_subcommand("is-unique", "Whether the object is unique in the database");
  isUnique->add_option("PID", uniquePid, "Physical id")->required();
  CLI::App* hasRevisions = app.add_subcommand("has-revisions", "Whether the object has configuration revisions");
  hasRevisions->add_option("PID", revisionsPid, "Physical id")->required();
  CLI::App* dictionaries = app.add_subcommand("dictionaries", "Dictionaries attached to a configured entity");
  dictionaries->add_option("PID", dictionariesPid, "Physical id of the configured entity")->required();
  CLI::App* info = app.add_subcommand("info", "Configuration context of several entities at once");
  info->add_flag("--list-form", listForm, "Use the list form (no cross-revision graphs)");
  info->add_option("PID", infoPids, "Physical ids of the entities")->required();
  CLI::App* frozen = app.add_subcommand("frozen", "Whether instances belong to a frozen evolution");
  frozen->add_option("PID", frozenPids, "Physical ids of the instances")->required();
  CLI::App* domains = app.add_subcommand("domains", "Available effectivity domains of filterable instances");
  domains->add_option("PID[=COMPILED_FORM]", domainArgs, "Physical id, with the compiled form as text")->required();
  CLI::App* members = app.add_subcommand("members", "Members of a product configuration");
  members->add_option("CONFIGURATION_ID", configurationId, "Id of the product configuration")->required();
  CLI::App* demo = app.add_subcommand("demo", "A guided tour of every operation against the embedded server");
  CLI::App* serve = app.add_subcommand("serve", "Run the demo server on 127.0.0.1 until interrupted");
  serve->add_option("--port", port, "Port (0: a free one); the URL is printed")->check(CLI::Range(0, 65535));
  serve->add_option("--data", dataFile, "Data set to serve instead of the bundled one")->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty()) {
      const std::string word = FirstWord(argc, argv);
      bool known = false;
      for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        known = known || sub->get_name() == word;
      if (!word.empty() && !known) return Usage("unknown command '" + word + "' (see cfgnav --help)");
    }
    return Usage(std::string(e.what()) + " (see cfgnav --help)");
  }

  // Every argument is checked before anything is done.
  auto checkIds = [](const std::vector<std::string>& ids, const char* what) -> std::string {
    for (const std::string& id : ids) {
      if (!cfgnav::IsPlausibleId(id)) return BadId(what, id);
    }
    return std::string();
  };
  std::string bad;
  std::vector<cfgnav::DomainArg> domainRecords;
  if (isUnique->parsed()) bad = checkIds({uniquePid}, "physical id");
  if (hasRevisions->parsed()) bad = checkIds({revisionsPid}, "physical id");
  if (dictionaries->parsed()) bad = checkIds({dictionariesPid}, "physical id");
  if (info->parsed()) bad = checkIds(infoPids, "physical id");
  if (frozen->parsed()) bad = checkIds(frozenPids, "physical id");
  if (members->parsed()) bad = checkIds({configurationId}, "product configuration id");
  if (domains->parsed()) {
    for (const std::string& arg : domainArgs) domainRecords.push_back(cfgnav::SplitDomainArg(arg));
    for (const cfgnav::DomainArg& d : domainRecords) {
      if (bad.empty() && !cfgnav::IsPlausibleId(d.pid)) bad = BadId("physical id", d.pid);
    }
  }
  if (!bad.empty()) return Usage(bad);
  const bool local = demo->parsed() || serve->parsed();
  if (local && !serverUrl.empty()) return Usage("--server does not apply to 'demo' and 'serve'");
  if (!serverUrl.empty() && !PlausibleUrl(serverUrl)) return Usage("--server: not an http:// or https:// URL");
  while (serverUrl.size() > 8 && serverUrl.back() == '/') serverUrl.pop_back();
  long timeoutMs = 0;
  if (!timeoutText.empty() && !ParseTimeout(timeoutText, timeoutMs))
    return Usage("--timeout: expected a number of seconds from 0.001 to 86400");

  cfgnav::DataSet data;
  if (serve->parsed() && !dataFile.empty()) {
    std::string error;
    if (!cfgnav::LoadDataSetFile(dataFile, data, error)) return Usage("--data " + dataFile + ": " + error);
  } else if (local || serverUrl.empty()) {
    data = cfgnav::EmbeddedDataSet();
  }

  if (serve->parsed()) return Serve(std::move(data), port);

  if (!traceFile.empty()) {
    PLMCfgInTraceClass::SetActivated(true);
    if (!PLMCfgInTraceClass::SetDestination(traceFile)) return Usage("--trace " + traceFile + ": cannot be opened");
  } else {
    PLMCfgInTraceClass::SetActivated(false);
  }
  if (testProvider) QORCfgInfraServices::SetTSTProvider(true);

  std::unique_ptr<cfgnav::DemoServer> embedded;
  if (serverUrl.empty()) {
    embedded.reset(new cfgnav::DemoServer(data));
    std::string error;
    if (!embedded->Start(0, error)) {
      std::fprintf(stderr, "cfgnav: the embedded demo server cannot start: %s\n", error.c_str());
      return kExitNoServer;
    }
    cfgnav::FillAttributeStore(data);
  }

  try {
    if (demo->parsed()) return cfgnav::RunDemoTour(*embedded, timeoutMs);
    SetTransport(embedded ? embedded->Url() : serverUrl, timeoutMs);

    int32_t rc = 0;
    cfgnav::Out result;
    if (isUnique->parsed()) result = cfgnav::RunIsUnique(uniquePid, rc);
    if (hasRevisions->parsed()) result = cfgnav::RunHasRevisions(revisionsPid, rc);
    if (dictionaries->parsed()) result = cfgnav::RunDictionaries(dictionariesPid, rc);
    if (info->parsed()) result = cfgnav::RunInfo(infoPids, listForm, rc);
    if (frozen->parsed()) result = cfgnav::RunFrozen(frozenPids, rc);
    if (domains->parsed()) result = cfgnav::RunDomains(domainRecords, rc);
    if (members->parsed()) result = cfgnav::RunMembers(configurationId, rc);
    QORCfgWebServices::SetTransport(nullptr);

    const std::string text = human ? cfgnav::ToHuman(result) : cfgnav::ToJson(result) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return rc < 0 ? kExitFailed : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cfgnav: the operation stopped with an exception: %s\n", cfgnav::Printable(e.what()).c_str());
    return kExitFailed;
  }
}
