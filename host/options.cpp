/*
 * Reads the command line in one pass from left to right. The loop consumes options until "--" or
 * the first word that is not one; the words left over give the module path, unless --module named
 * it, and then the module's arguments, untouched. --help and --version return at once, so nothing
 * after them is checked.
 */
#include "options.h"

#include "engine/settings.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace host {

// External linkage comes from the extern declaration in options.h; a const array is otherwise
// local to its file, and main.cpp could not link to it.
const char usage_text[] =
    "usage: service-host [--log-file PATH] [--threads N] [--listen ADDRESS:PORT]...\n"
    "                    [--metrics ADDRESS:PORT] MODULE [ARG...]\n"
    "       service-host [OPTION...] --module MODULE [OPTION...] [ARG...]\n"
    "Loads MODULE, starts it with the ARGs (such as: EndPoint1 8080) and serves until SIGINT or\n"
    "SIGTERM; SIGHUP restarts the module with the same ARGs; SIGUSR1 reopens PATH. Log lines go\n"
    "to standard error, or are appended to PATH. N (1 to 256) is the number of HTTP engine\n"
    "threads (default: one per CPU this process may use). --listen serves the module's port on\n"
    "ADDRESS only (127.0.0.1, [::1], [::] for every interface; repeatable) instead of every\n"
    "interface. --metrics serves GET /metrics (Prometheus) on ADDRESS:PORT, a port other than the\n"
    "module's (HELLO_METRICS_LISTEN). --module names MODULE among the options; the ARGs then start at the first word\n"
    "that is not an option (or after --). Each option takes its value as the next word or after\n"
    "'=' (--threads=4). --version prints the version.\n";

namespace {

// --threads sets HELLO_THREADS, so it takes that setting's range.
constexpr const engine::setting& threads_setting = engine::setting_named("HELLO_THREADS");

// The failure is rethrown as usage_error because that is the only type main catches around
// parse_options. The bounds in the message come from the setting, so they follow it when it
// changes.
unsigned parse_threads(std::string_view text) {
  try {
    return static_cast<unsigned>(engine::read_setting(threads_setting, text));
  } catch (const std::invalid_argument&) {
    throw usage_error("--threads takes a whole number from " +
                      std::to_string(threads_setting.lowest) + " to " +
                      std::to_string(threads_setting.highest));
  }
}

}  // namespace

options parse_options(int argc, const char* const argv[]) {
  options parsed;
  bool module_given = false;
  // Index of the first word not yet consumed; it outlives the loop, and the code after it carries
  // on from there.
  int next = 1;
  for (; next < argc; ++next) {
    const std::string_view word = argv[next];
    if (word == "--") {
      // Steps over "--" itself, so the next word is taken as it is, even if it starts with a dash.
      ++next;
      break;
    }
    if (word == "--help" || word == "-h") {
      parsed.show_help = true;
      return parsed;
    }
    if (word == "--version") {
      parsed.show_version = true;
      return parsed;
    }
    if (word == "--log-file") {
      // Tested before ++next, which would otherwise reach argv[argc], a null pointer. The value
      // itself is not examined: "--log-file --threads" logs to a file named "--threads".
      if (next + 1 == argc) throw usage_error("--log-file needs a PATH");
      parsed.log_file = argv[++next];
    } else if (word.rfind("--log-file=", 0) == 0) {
      // Cuts at the first '=', so "--log-file=a=b" gives "a=b".
      parsed.log_file = std::string(word.substr(word.find('=') + 1));
    } else if (word == "--threads") {
      if (next + 1 == argc) throw usage_error("--threads needs a number");
      parsed.threads = parse_threads(argv[++next]);
    } else if (word.rfind("--threads=", 0) == 0) {
      parsed.threads = parse_threads(word.substr(word.find('=') + 1));
    } else if (word == "--listen") {
      if (next + 1 == argc) throw usage_error("--listen needs ADDRESS:PORT");
      // Repeats add up here, whereas a repeated --threads, --log-file or --metrics keeps the last
      // value.
      parsed.listen_addresses.emplace_back(argv[++next]);
    } else if (word.rfind("--listen=", 0) == 0) {
      parsed.listen_addresses.emplace_back(word.substr(word.find('=') + 1));
    } else if (word == "--metrics") {
      if (next + 1 == argc) throw usage_error("--metrics needs ADDRESS:PORT");
      parsed.metrics_address = argv[++next];
    } else if (word.rfind("--metrics=", 0) == 0) {
      parsed.metrics_address = std::string(word.substr(word.find('=') + 1));
    } else if (word == "--module" || word.rfind("--module=", 0) == 0) {
      if (module_given) throw usage_error("--module given twice");
      if (word == "--module" && next + 1 == argc) throw usage_error("--module needs a PATH");
      parsed.module_path = word == "--module" ? std::string(argv[++next])
                                              : std::string(word.substr(word.find('=') + 1));
      if (parsed.module_path.empty()) throw usage_error("--module needs a PATH");
      // The loop goes on, so options may follow --module.
      module_given = true;
    } else if (word.size() > 1 && word[0] == '-') {
      throw usage_error("unknown option " + std::string(word));
    } else {
      // A lone "-" ends up here too, as a plain word.
      break;
    }
  }
  // For "m.so EndPoint1 8080" next is 1: the path is argv[1] and the arguments start at 2. For
  // "--module m.so EndPoint1 8080" next is already 3, the first argument.
  if (!module_given) {
    if (next == argc) throw usage_error("no MODULE given");
    parsed.module_path = argv[next++];
  }
  parsed.module_arguments.assign(argv + next, argv + argc);
  // Checked after the loop, this covers both spellings, and only the last value given counts.
  if (parsed.log_file && parsed.log_file->empty()) throw usage_error("--log-file needs a PATH");
  return parsed;
}

}  // namespace host
