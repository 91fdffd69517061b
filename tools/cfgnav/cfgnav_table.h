// cfgnav's command line: the global options, the table of commands (one row
// each: name, help, arguments and the operation it runs) with the checks of
// their arguments, and the parse that selects one.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cfgnav_commands.h"
#include "cfgnav_ids.h"
#include "cfgnav_options.h"
#include "demo_server.h"

namespace cfgnav {

// The global options.
struct Globals {
  // The options that stand for web-service settings, kept as the settings
  // take them; the durations below are converted first.
  SettingFlags web;
  std::string trace, output;
  double timeout = 0, connectTimeout = 0;  // seconds; 0: the settings' own
  double deadline = 0;                     // seconds for the whole command; 0: none
  int parallel = 4;                        // calls at once over several ids
  bool demo = false, testProvider = false, human = false, verbose = false, noProgress = false, lines = false;
};

// A duration as --deadline takes it: a number of seconds, or a number with
// "ms", "s", "m" or "h" ("90", "1.5s", "500ms", "2m"); false when `text` is
// not one, or is outside 1 ms to 24 h.
bool ParseDuration(const std::string& text, double& seconds);

// Ids on the command line, then those of --ids-from.
struct IdArgs {
  std::vector<std::string> args;
  std::string file;
  bool withCompiledForm = false;
  IdList list;

  void Define(CLI::App* sub, const char* name, const char* description, bool compiledForm);
  // Reads the ids of --ids-from after those of the command line: an error
  // message, or empty.
  std::string Read();
};

// What the commands take from their arguments.
struct Args {
  std::string configurationId, dataFile, helpTopic;
  IdArgs ids;
  bool listForm = false;
  int port = 0;
  size_t maxBody = kMaxRequestBytes;
};

// The arguments a command may take. Each is defined once, with its help and
// its check, for every row that names it.
enum class Arg {
  None,
  EachPid,          // PID...: one call per id
  EntityPids,       // PID...: the entities of one call
  InstancePids,     // PID...: the instances of one call
  DomainPids,       // PID[=COMPILED_FORM]...
  ConfigurationId,  // CONFIGURATION_ID
  ListForm,         // --list-form
  Port,             // --port
  DataFile,         // --data
  MaxBody,          // --max-body
  HelpTopic         // COMMAND
};

// One command of the table.
struct CommandEntry {
  enum class Kind {
    EachId,     // an operation called once per id, several ids as JSON Lines
    Operation,  // an operation called once
    Demo,       // the guided tour
    Serve,      // the demo server in the foreground
    Help        // help on cfgnav or a command
  };
  const char* name;
  const char* help;
  Kind kind;
  std::array<Arg, 3> args;  // in the order of the help; Arg::None for none
  // The operation, once every argument is checked: it hands its result to
  // the emitter and returns the result code. An EachId row's reads only its
  // `id` (a batch calls it on several threads at once); the others read the
  // arguments. Null for the commands that are not operations.
  int32_t (*run)(Args& args, const std::string& id, const Emit& emit);
  // The closing notes of the command's help; null for the tool's own.
  const char* footer;
};
using Kind = CommandEntry::Kind;

// Whether the row runs an operation against a server.
inline bool IsOperation(Kind kind) { return kind == Kind::EachId || kind == Kind::Operation; }

// The row named `word`, or null.
const CommandEntry* FindCommand(const char* word);

// A command of the table with its CLI11 subcommand.
struct Command {
  const CommandEntry* entry;
  CLI::App* app;
};

// Defines the global options into `g` and every command of the table into
// `a`, with the help layout and the closing notes.
void DefineGlobals(CLI::App& app, Globals& g);
std::vector<Command> DefineCommands(CLI::App& app, Args& a);

// Parses the command line: -1 to go on, else the exit status (--help and
// --version write their text and end the run here).
int Parse(CLI::App& app, int argc, char** argv);
// The command given, or null with the usage error's exit status in `status`.
const Command* Selected(CLI::App& app, const std::vector<Command>& commands, int& status);
// `cfgnav help [COMMAND]`: the exit status.
int Help(CLI::App& app, const std::vector<Command>& commands, const std::string& topic);

}  // namespace cfgnav
