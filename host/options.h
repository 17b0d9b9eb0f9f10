// The host's command line:
// service-host [--log-file PATH] [--threads N] [--listen ADDRESS:PORT]... [--metrics ADDRESS:PORT]
//              MODULE [ARG...]
// service-host [OPTION...] --module MODULE [OPTION...] [ARG...]
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

struct options {
  bool show_help = false;
  bool show_version = false;
  std::optional<std::string> log_file;
  std::optional<unsigned> threads;  // the HTTP engine's threads
  std::vector<std::string> listen_addresses;  // --listen, in order
  std::optional<std::string> metrics_address;  // --metrics: HELLO_METRICS_LISTEN for the engine
  std::string module_path;
  std::vector<std::string> module_arguments;  // as given, UTF-8
};

// A command line that names no module or holds an unknown option.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

extern const char usage_text[];

// Parses argv[1..argc). Options come before MODULE; everything after MODULE is passed to the
// module as it is, options included, and "--" ends the options. "--module PATH" names MODULE
// among the options, so that a script can add it to options it passes on without knowing them;
// the ARGs then start at the first word that is not an option. Each option with a value takes it
// as the next word or after '='. Throws usage_error.
options parse_options(int argc, const char* const argv[]);

}  // namespace host
