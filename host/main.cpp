// service-host: loads a service module, starts it with the command line's arguments, and serves
// until SIGINT or SIGTERM; SIGHUP restarts the module in place.
#include "arguments.h"
#include "engine_setup.h"
#include "file_limit.h"
#include "module.h"
#include "options.h"
#include "service_manager.h"
#include "handed_sockets.h"
#include "listen_sockets.h"
#include "signals.h"
#include "start_failure.h"
#include "status_figures.h"
#include "thread_pool.h"
#include "version.h"

#include "actors/log.h"

#include <boost/locale/encoding_utf.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <optional>
#include <string>

namespace {

enum exit_code : int { success = 0, service_failed = 1, bad_setup = 2 };

void log_line(actors::log_level level, const std::string& text) {
  actors::log::post(level, boost::locale::conv::utf_to_utf<wchar_t>(text));
}

// Errors always reach standard error as one line, at error priority when that is the journal;
// when the log goes to a file, they are logged there too, so that the file tells the whole story.
class error_reporter {
 public:
  explicit error_reporter(bool log_is_a_file) : log_is_a_file_(log_is_a_file) {}

  int fail(exit_code code, const std::string& message) const {
    if (log_is_a_file_) log_line(actors::log_level::error, message);
    actors::log::flush();
    const char* priority = actors::log::standard_error_is_the_journal() ? "<3>" : "";
    std::fprintf(stderr, "%sservice-host: %s\n", priority, message.c_str());
    return code;
  }

 private:
  bool log_is_a_file_;
};

// Why a start failed, and the exit code that says whether a retry may mend it.
struct failed_start {
  exit_code code;
  std::string reason;
};

// Starts or restarts the module; nothing when it started. A cause that no retry can mend (a bad
// port, another cpprestsdk) is a bad setup, exit 2, which the units do not restart.
std::optional<failed_start> start_module(host::service_module& module,
                                         const std::vector<std::wstring>& arguments,
                                         const error_reporter& errors) {
  failed_start failure{service_failed, ""};
  try {
    if (module.initialize(arguments)) return std::nullopt;
    if (host::retrying_cannot_mend(arguments)) failure.code = bad_setup;
    failure.reason = "the module did not start (OnInitialize returned false): " +
                     host::explain_start_failure(arguments);
  } catch (const std::exception& error) {
    failure.reason = std::string("the module did not start: ") + error.what();
  }
  errors.fail(failure.code, failure.reason);
  return failure;
}

// A service manager restarts a failed service at once, so that a crash costs a fraction of a
// second. A start that failed for a cause that may pass (a port another process holds, the
// module's own reason) would then be retried five times in a second and hit the start limit:
// the host waits 2 s before it exits, so that those retries come every 2 s, each with its reason,
// below systemd's limit of 5 starts in 10 s. A stop ends the wait.
int exit_after_failed_start(int code, const std::string& reason,
                            const host::steering_signals& signals) {
  constexpr std::chrono::seconds pause(2);
  if (code != service_failed || !host::under_service_manager()) return code;
  host::notify_status("not started, exits in 2 s to be started again: " + reason);
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    const std::optional<int> signal = signals.wait_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
        std::chrono::milliseconds(1));
    if (signal == SIGTERM || signal == SIGINT) break;
  }
  return code;
}

bool stop_module(host::service_module& module, const error_reporter& errors) {
  try {
    if (module.shutdown()) return true;
    errors.fail(service_failed, "the module did not stop cleanly (OnShutdown returned false)");
  } catch (const std::exception& error) {
    errors.fail(service_failed, std::string("the module did not stop cleanly: ") + error.what());
  }
  return false;
}

// Opens the log file's path anew, so that lines go to the file now there (logrotate moved the old
// one away). When that fails the old file stays the destination, and says why.
void reopen_log_file(const host::options& options) {
  if (!options.log_file) return;
  try {
    actors::log::write_to_file(*options.log_file);
    log_line(actors::log_level::info, "log file reopened");
  } catch (const std::exception& error) {
    log_line(actors::log_level::error, std::string("cannot reopen the log file: ") + error.what());
  }
}

// What the service manager's status adds, once a second, to what it says the host serves: the
// engine's requests a second and open connections while there is traffic (requests answered in
// the last second, or connections open for a second; an idle service shows the plain status),
// and the log lines lost, since the log itself may be where no one can read them (a destination
// that stalls or fails loses lines).
class status_line {
 public:
  // Takes the engine's count of requests so far, for the first update's rate.
  explicit status_line(std::string serving) : serving_(std::move(serving)) {
    if (const auto figures = host::read_engine_figures()) last_requests_ = figures->requests_answered;
  }

  // Called once a second: sends the status when its text changed.
  void update() {
    std::string text = serving_;
    if (const auto figures = host::read_engine_figures()) {
      const std::uint64_t per_second =
          last_requests_ && figures->requests_answered >= *last_requests_
              ? figures->requests_answered - *last_requests_
              : 0;
      last_requests_ = figures->requests_answered;
      // Connections without requests count once they stay for a second: a connection that a
      // probe opens and closes at once is not traffic.
      const bool connections_stay = figures->open_connections > 0 && last_open_ > 0;
      last_open_ = figures->open_connections;
      if (per_second > 0 || connections_stay) {
        text += "; " + std::to_string(per_second) + " requests/s, " +
                std::to_string(figures->open_connections) + " connections open";
      }
    }
    if (const std::uint64_t lost = actors::log::lost_lines(); lost > 0) {
      text += "; " + std::to_string(lost) + " log lines lost";
    }
    if (text == shown_) return;
    shown_ = text;
    host::notify_status(text);
  }

  // The status was sent anew (ready after a restart): the next update sends it only if it differs.
  void sent(const std::string& text) { shown_ = text; }

 private:
  const std::string serving_;
  std::optional<std::uint64_t> last_requests_;
  std::uint64_t last_open_ = 0;
  std::string shown_;
};

// A handed-over socket that the module does not serve would take clients in and never answer
// them: the start fails (exit 2) naming it, and the module is stopped again.
bool every_handed_socket_served(const host::handed_sockets& handed,
                                const std::vector<std::wstring>& arguments,
                                const error_reporter& errors) {
  const std::vector<host::handed_socket> unserved = handed.unserved();
  const std::optional<unsigned> port = host::module_port(arguments);
  for (const host::handed_socket& socket : unserved) {
    const std::string why =
        port && *port == socket.port
            ? "the module serves another socket on port " + std::to_string(*port) +
                  "; give the socket unit one ListenStream= for that port"
            : "the module listens on " +
                  (port ? "port " + std::to_string(*port) + " (from EndPoint1)"
                        : std::string("another port")) +
                  "; give the socket unit's ListenStream= the module's port";
    errors.fail(bad_setup, "the listening socket handed over (" + socket.name + ") on " +
                               socket.address + " is not served, and clients there would wait "
                               "unanswered: " + why);
  }
  return unserved.empty();
}

// What the service manager's status says while the module serves: on which socket, and so
// whether a restart refuses clients (only a socket unit's socket outlives the process).
std::string serving_status(const host::options& options, const host::handed_sockets& handed) {
  const std::string arguments = "module arguments " + host::describe_arguments(options.module_arguments);
  if (options.listen_addresses.empty() && !handed.empty()) {
    return "serving on " + handed.names() + ", " + arguments;
  }
  return "serving on a socket of its own (no socket unit: a restart refuses clients), " + arguments;
}

void warn_when_no_socket_unit(const host::options& options, const host::handed_sockets& handed) {
  if (!host::under_service_manager() || (options.listen_addresses.empty() && !handed.empty())) {
    return;
  }
  log_line(actors::log_level::warning,
           "no listening socket handed over by systemd: the module listens on its port itself, "
           "so a restart or an upgrade refuses clients until it is back (the service's socket "
           "unit keeps the port open across them)");
}

int serve(const host::options& options, const std::vector<std::wstring>& arguments,
          const host::steering_signals& signals, const error_reporter& errors,
          host::listen_sockets& listening, host::handed_sockets& handed) {
  // The engine sizes its connection limit from the open-file limit, so that comes first.
  const long open_files = host::raise_open_file_limit();
  unsigned threads = 0;
  try {
    const host::engine_setup engine = host::configure_engine(options.threads, options.metrics_address);
    threads = engine.threads;
    const std::optional<unsigned> module_port = host::module_port(arguments);
    if (engine.metrics_port != 0 && module_port && *module_port == engine.metrics_port) {
      return errors.fail(bad_setup, "the metrics (" +
                                        (options.metrics_address ? "--metrics " + *options.metrics_address
                                                                 : std::string("HELLO_METRICS_LISTEN")) +
                                        ") are served on port " + std::to_string(engine.metrics_port) +
                                        ", the module's port: give them a port of their own");
    }
  } catch (const std::invalid_argument& error) {
    return errors.fail(bad_setup, error.what());
  }
  host::start_http_thread_pool(host::library_pool_threads);
  log_line(actors::log_level::info,
           "starting module " + options.module_path + " with " +
               host::describe_arguments(options.module_arguments) + ", " +
               std::to_string(threads) + " threads, open file limit " +
               (open_files < 0 ? std::string("unlimited") : std::to_string(open_files)) +
               ", service-host " + host::version);
  bool stopped_cleanly = false;
  {
    std::optional<host::service_module> module;
    try {
      module.emplace(options.module_path);
    } catch (const host::module_error& error) {
      return errors.fail(bad_setup, "cannot load module: " + std::string(error.what()));
    }
    if (const auto failure = start_module(*module, arguments, errors)) {
      return exit_after_failed_start(failure->code, failure->reason, signals);
    }
    if (!every_handed_socket_served(handed, arguments, errors)) {
      stop_module(*module, errors);
      return bad_setup;
    }
    for (const auto& [level, text] : handed.describe()) log_line(level, text);
    warn_when_no_socket_unit(options, handed);
    log_line(actors::log_level::info, "started");
    const std::string status = serving_status(options, handed);
    host::notify_ready(status);
    status_line shown(status);
    shown.sent(status);

    for (;;) {
      const std::optional<int> signal = signals.wait_for(std::chrono::seconds(1));
      if (!signal) {
        shown.update();
        continue;
      }
      if (*signal == SIGUSR1) {
        reopen_log_file(options);
        continue;
      }
      if (*signal != SIGHUP) break;
      host::notify_reloading();
      log_line(actors::log_level::info, "restarting");
      if (const auto failure = start_module(*module, arguments, errors)) return failure->code;
      log_line(actors::log_level::info, "restarted");
      host::notify_ready(status);
      shown.sent(status);  // the status was written anew
      shown.update();
    }
    host::notify_stopping();
    log_line(actors::log_level::info, "stopping");
    // The sockets close with the engine's, so new clients are refused, unless a socket unit
    // still holds them: then they wait in its queue for the next process.
    handed.close();
    listening.close();
    stopped_cleanly = stop_module(*module, errors);
  }
  // The workers' last request lines wait in their own batches: written first, they come before
  // "stopped", which an operator reads as the end.
  actors::log::flush();
  log_line(actors::log_level::info, "stopped");
  actors::log::flush();
  return stopped_cleanly ? success : service_failed;
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: every thread started from here on inherits the blocked steering signals.
  const host::steering_signals signals;

  host::options options;
  try {
    options = host::parse_options(argc, argv);
  } catch (const host::usage_error& error) {
    // One line, as every other error: the usage is a --help away.
    std::fprintf(stderr, "%sservice-host: %s (service-host --help prints the usage)\n",
                 actors::log::standard_error_is_the_journal() ? "<3>" : "", error.what());
    return bad_setup;
  }
  if (options.show_help) {
    std::fputs(host::usage_text, stdout);
    return success;
  }
  if (options.show_version) {
    std::printf("service-host %s\n", host::version);
    return success;
  }

  // A bad argument is reported once the log is in place.
  std::vector<std::wstring> arguments;
  std::optional<std::string> argument_problem;
  try {
    arguments = host::to_host_argument_list(options.module_arguments);
  } catch (const host::argument_error& error) {
    argument_problem = error.what();
  }

  // The sockets the engine serves: a socket unit's, else those of --listen (refused beside a
  // socket unit's), offered to the engine before the module starts.
  host::handed_sockets handed = host::handed_sockets::from_service_manager();
  host::listen_sockets listening;
  try {
    if (!argument_problem) {
      listening = host::listen_sockets(options.listen_addresses, handed.size(),
                                       host::module_port(arguments),
                                       host::describe_module_port(arguments));
    }
  } catch (const host::listen_setup_error& error) {
    return error_reporter(false).fail(bad_setup, error.what());
  } catch (const host::listen_error& error) {
    return exit_after_failed_start(error_reporter(false).fail(service_failed, error.what()),
                                   error.what(), signals);
  }
  if (!options.listen_addresses.empty()) {
    handed = host::handed_sockets::from_listen(listening.descriptors());
  }
  handed.offer_to_engine();

  if (options.log_file) {
    try {
      actors::log::write_to_file(*options.log_file);
    } catch (const std::exception& error) {
      return error_reporter(false).fail(bad_setup,
                                        std::string("cannot open the log file: ") + error.what());
    }
  }
  const error_reporter errors(options.log_file.has_value());

  if (argument_problem) return errors.fail(bad_setup, *argument_problem);
  return serve(options, arguments, signals, errors, listening, handed);
}
