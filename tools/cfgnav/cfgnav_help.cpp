/*
 * Builds the help text of the commands and the text of the version output. For a command,
 * make_footer asks InheritedOptions which global options matter to it, looks them up in the parent
 * app and has make_group lay them out like any other option group, then adds the examples kept
 * here under the command's name. The formatter's other overrides shorten what CLI11 would print
 * for an option and drop empty groups. VersionText stands apart from this and puts together the
 * versions of the tool and of the libraries it uses.
 */
#include "cfgnav_help.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <cstring>
#include <sstream>

#include "QORVersion.h"

namespace cfgnav {
namespace {

// Global options that change nothing for a command are not listed with it:
// the demo tour and the demo server have their own server, the demo server
// sends no request, and only the commands that make one call per id take
// --parallel and --lines.
const char* const kOperationGlobals[] = {"--server",
                                         "--demo",
                                         "--trace",
                                         "--test-provider",
                                         "--timeout",
                                         "--deadline",
                                         "--connect-timeout",
                                         "--retries",
                                         "--token-file",
                                         "--token-command",
                                         "--negotiate",
                                         "--cacert",
                                         "--cert",
                                         "--key",
                                         "--key-password-file",
                                         "--cookie-file",
                                         "--cookie-jar",
                                         "--proxy",
                                         "--output",
                                         "--parallel",
                                         "--lines",
                                         "--human",
                                         "--verbose",
                                         "--no-progress"};
// The help of the tour lists these two; that of `serve` and `help` lists no global option at all.
const char* const kTourGlobals[] = {"--trace", "--timeout"};

// `lines` is printed as it stands, so each example brings its own indent and closing newline.
struct Examples {
  const char* command;
  const char* lines;
};

// `command` must equal the command's name exactly, because make_footer finds the entry by
// comparing the two. A command without an entry gets no "Examples:" heading.
const Examples kExamples[] = {
    {"is-unique",
     "  cfgnav --demo is-unique ENT-ROADBIKE\n"
     "  cfgnav --server https://plm.example.test/app is-unique --ids-from parts.txt\n"
     "  cfgnav --parallel 16 is-unique --ids-from parts.txt | jq -c 'select(.unique == false)'\n"},
    {"has-revisions",
     "  cfgnav --demo has-revisions ENT-ROADBIKE\n"
     "  cfgnav --lines has-revisions ENT-ROADBIKE\n"
     "  cfgnav --human has-revisions ENT-ROADBIKE ENT-EBIKE\n"},
    {"dictionaries",
     "  cfgnav --demo dictionaries ENT-ROADBIKE\n"
     "  cfgnav --demo --human dictionaries ENT-ROADBIKE ENT-EBIKE\n"},
    {"info",
     "  cfgnav --demo info ENT-ROADBIKE\n"
     "  cfgnav --demo info --list-form ENT-FRAME ENT-FORK\n"
     "  cfgnav --token-file ~/.plm-token info --ids-from entities.txt -o context.json\n"},
    {"frozen",
     "  cfgnav --demo frozen INS-FRAME-01 INS-FORK-01\n"
     "  cfgnav --demo --human frozen --ids-from instances.txt\n"},
    {"domains",
     "  cfgnav --demo domains INS-FORK-01\n"
     "  cfgnav --demo domains INS-MOTOR-01=form INS-BATTERY-01\n"},
    {"members",
     "  cfgnav --demo members PC-ROADBIKE-EU\n"
     "  cfgnav --demo --human members PC-EBIKE-CITY\n"},
    {"demo", "  cfgnav demo\n  cfgnav --trace tour.trace demo\n"},
    {"serve",
     "  cfgnav serve --port 8080\n"
     "  cfgnav serve --data my-data.json\n"},
    {"help", "  cfgnav help info\n"},
};

}  // namespace

// Names come back in the order of the tables, which is the order the help shows. A name not
// singled out here is treated as an operation: "info" gets 22 of the 24 names, without --parallel
// and --lines, while "is-unique" gets all 24.
std::vector<std::string> InheritedOptions(const std::string& command) {
  std::vector<std::string> names;
  if (command == "demo") {
    names.assign(std::begin(kTourGlobals), std::end(kTourGlobals));
  } else if (command != "serve" && command != "help") {
    // These are the commands that make one call per id. A new one must be named here too, or its
    // help leaves out --parallel and --lines.
    const bool perId = command == "is-unique" || command == "has-revisions" || command == "dictionaries";
    for (const char* name : kOperationGlobals) {
      if (perId || (std::strcmp(name, "--parallel") != 0 && std::strcmp(name, "--lines") != 0))
        names.emplace_back(name);
    }
  }
  return names;
}

// Gives the text that follows an option's name in the help. Positionals and flags, whose type size
// is 0, get none; other options get a space and their value name, without the further notes CLI11
// would add.
std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  if (opt->get_positional() || opt->get_type_size() == 0) return std::string();
  // A check appends its own text to the type name ("N:INT in [0 - 10]").
  std::string name = opt->get_type_name();
  // "N:INT in [0 - 10]" becomes "N". Without a colon find returns npos, and substr then keeps the
  // whole name.
  name = name.substr(0, name.find(':'));
  return name.empty() ? std::string() : " " + name;
}

// A group with no options yields empty text rather than a heading with nothing under it. Callers
// that cut into the result must allow for that, as make_footer does.
std::string HelpFormatter::make_group(std::string group, bool is_positional,
                                      std::vector<const CLI::Option*> opts) const {
  if (opts.empty()) return std::string();
  return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  const CLI::App* parent = app->get_parent();
  // The top-level app has no parent to inherit from and no examples here, so it keeps CLI11's own
  // footer.
  if (parent == nullptr) return CLI::Formatter::make_footer(app);
  std::ostringstream out;
  std::vector<const CLI::Option*> inherited;
  for (const std::string& name : InheritedOptions(app->get_name())) {
    // A name the parent does not define is skipped, so an entry left in the tables after its
    // option is gone drops out of the help without an error.
    if (const CLI::Option* opt = parent->get_option_no_throw(name)) inherited.push_back(opt);
  }
  // substr(1) removes the newline CLI11 puts before a group's heading. The check for an empty list
  // is needed: make_group would return empty text, and substr(1) on that throws std::out_of_range.
  if (!inherited.empty()) out << make_group("Inherited options", false, inherited).substr(1) << "\n";
  for (const Examples& e : kExamples) {
    if (app->get_name() == e.command) out << "Examples:\n" << e.lines << "\n";
  }
  // A footer set on the command itself comes last, after the options and examples.
  out << CLI::Formatter::make_footer(app);
  return out.str();
}

// What of the transport's needs the linked libcurl supports, one stable line.
static std::string CurlFeatures(const curl_version_info_data* curl) {
  // Without version data the mask is 0, so each feature tested below reads "no".
  const int features = curl ? curl->features : 0;
  // All the given bits must be set, not just one: SPNEGO without Kerberos 5 prints "no" for
  // "SPNEGO (Kerberos)".
  auto has = [features](int bits) { return (features & bits) == bits ? "yes" : "no"; };
  // The TLS name may be null or empty when libcurl has no TLS backend; both give "none".
  const char* tls = curl && curl->ssl_version && *curl->ssl_version ? curl->ssl_version : "none";
  std::ostringstream out;
  // Cookies have no feature bit: libcurl keeps them in every build this
  // tool runs on.
  out << "libcurl features: HTTPS proxy " << has(CURL_VERSION_HTTPS_PROXY) << ", GSS-API " << has(CURL_VERSION_GSSAPI)
      << ", SPNEGO (Kerberos) " << has(CURL_VERSION_SPNEGO | CURL_VERSION_KERBEROS5) << ", HTTP/2 "
      << has(CURL_VERSION_HTTP2) << ", TLS " << tls << ", cookies yes";
  return out.str();
}

// QOR_VERSION_STRING must be a string literal, as it is joined to its neighbours at compile time.
// The returned text ends without a newline.
std::string VersionText() {
  std::ostringstream out;
  out << "cfgnav " QOR_VERSION_STRING "\n";
  out << "libQORCfgNavWebServices " QOR_VERSION_STRING ", libQORStandInPlatform " QOR_VERSION_STRING "\n";
  // Asks the libcurl loaded at run time, which may differ from the headers this was built with.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out << "libcurl " << (curl && curl->version ? curl->version : "unknown");
  if (curl && curl->ssl_version && *curl->ssl_version) out << " (" << curl->ssl_version << ")";
  out << "\n" << CurlFeatures(curl);
  // These numbers, by contrast, are constants of the simdjson header used in the build; the name
  // in brackets is the implementation simdjson uses on this processor.
  out << "\nsimdjson " << int(simdjson::SIMDJSON_VERSION_MAJOR) << "." << int(simdjson::SIMDJSON_VERSION_MINOR) << "."
      << int(simdjson::SIMDJSON_VERSION_REVISION) << " (" << simdjson::get_active_implementation()->name() << ")";
  return out.str();
}

}  // namespace cfgnav
