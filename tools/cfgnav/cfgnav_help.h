// The help text of cfgnav: options with their value names only, a command's
// inherited global options and its examples, and the version lines.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace cfgnav {

// CLI11's layout, without the type and range of a value (the description
// says them), without a heading that would list nothing, and with each
// command's inherited options and examples before its closing notes.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override;
  std::string make_footer(const CLI::App* app) const override;
};

// The global options (long names, "--server") that the command accepts.
std::vector<std::string> InheritedOptions(const std::string& command);

// "cfgnav 1.0.0" and one line per library the tool runs on, with its
// version: the project's libraries, libcurl with its TLS backend, which of
// the transport's needs libcurl supports ("libcurl features: HTTPS proxy
// yes, GSS-API yes, ..."), simdjson.
// No line end after the last line (CLI11 adds it).
std::string VersionText();

}  // namespace cfgnav
