// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The engine's counters, summed.
#include "stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace engine {
namespace {

// Adding 0.5 rounds to the nearest nanosecond: a product that lands just under a whole number
// would otherwise be cut to one less. A bound of 0.005 seconds becomes 5000000.
constexpr std::array<std::uint64_t, duration_bounds.size()> bounds_in_nanoseconds() {
  std::array<std::uint64_t, duration_bounds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i] = static_cast<std::uint64_t>(duration_bounds[i] * 1e9 + 0.5);
  }
  return bounds;
}
// Worked out at compile time, so that counting an answer compares integers only.
constexpr auto duration_bounds_ns = bounds_in_nanoseconds();

// 100 goes to slot 0 and 404 to slot 304; a code outside 100 to 599 shares the last slot.
// `render_prometheus` reverses this by adding 100, so the two must agree.
std::size_t code_slot(unsigned code) {
  return code >= 100 && code <= 599 ? code - 100 : counted_codes - 1;
}

// Gathers the page in Prometheus's text format. Nothing is escaped, so names, labels and help
// texts must not contain characters that the format reserves.
class text_out {
 public:
  // The format wants these two lines once per metric, ahead of its samples, so call this before
  // the first `sample` of a name.
  void help(const char* name, const char* type, const char* text) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += text;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Counters stay integers here, since fifteen significant digits would round a count above 10^15.
  void sample(const std::string& name_and_labels, std::uint64_t value) {
    text_ += name_and_labels;
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  // Fifteen significant digits print 0.1 as 0.1, where seventeen would show the binary remainder.
  // The buffer has ample room for the sign, digits and exponent.
  void sample(const std::string& name_and_labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.15g", value);
    text_ += name_and_labels;
    text_ += ' ';
    text_ += number;
    text_ += '\n';
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// `%g` drops trailing zeros: 0.005 gives "0.005" and 1.0 gives "1". The result becomes the `le`
// label, which is part of a series' identity, so another format would start new series.
std::string bound_text(double bound) {
  char number[32];
  std::snprintf(number, sizeof number, "%g", bound);
  return number;
}

// The process's own figures, as Prometheus's client libraries export them.
struct process_figures {
  // A figure whose source cannot be read keeps its zero, and the page is rendered all the same.
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  double start_time = 0;
};

// With descriptors 0, 1 and 2 open, the listing takes a fourth: four names are counted, and one is
// taken off again.
std::uint64_t count_open_descriptors() {
  std::uint64_t count = 0;
  if (DIR* const listing = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    if (count > 0) --count;  // the listing's own descriptor
  }
  return count;
}

// Seconds since the epoch when the process started: the boot time plus the process's start in
// clock ticks after it (/proc/self/stat's 22nd field, after the command in parentheses).
double read_start_time() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command may itself contain blanks and parentheses, so only the last ')' marks its end.
  const std::size_t after_command = stat.rfind(')');
  if (after_command == std::string::npos) return 0;
  // Skipping the parenthesis and the blank after it makes the third field the first one read,
  // which is why the count below starts at 3.
  std::istringstream fields(stat.substr(after_command + 2));
  std::string field;
  std::uint64_t start_ticks = 0;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) start_ticks = std::stoull(field);
  }
  std::ifstream system_stat("/proc/stat");
  std::string line;
  std::uint64_t boot_time = 0;
  while (std::getline(system_stat, line)) {
    // This line holds the boot time in whole seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) boot_time = std::stoull(line.substr(6));
  }
  // At 100 ticks a second, 12345 start ticks add 123.45 seconds to the boot time. The fallback of
  // 100 also keeps a failed `sysconf`, which returns -1, out of the division.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(boot_time) +
         static_cast<double>(start_ticks) / static_cast<double>(ticks > 0 ? ticks : 100);
}

process_figures read_process_figures() {
  process_figures figures;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // The microseconds of both times may add up to more than a second; the division carries that
    // over. 0.7 s of user and 0.6 s of system time make 1.3.
    figures.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  // The first two fields are the total and the resident size, both in pages: 500 resident pages of
  // 4096 bytes are 2048000 bytes.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total_pages = 0, resident_pages = 0;
  if (statm >> total_pages >> resident_pages) {
    figures.resident_bytes = resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  figures.open_fds = count_open_descriptors();
  rlimit files{};
  // The soft limit, the same one that `connection_ceiling` works from.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) figures.max_fds = files.rlim_cur;
  // Read once and kept, since a process starts only once. The boot time the kernel reports can
  // shift when the clock is set, and reading it again would make the start time appear to move.
  static const double start_time = read_start_time();
  figures.start_time = start_time;
  return figures;
}

}  // namespace

// Each call adds to one request counter, to the total duration and to exactly one bucket, so the
// buckets together hold as many answers as the request counters do.
void worker_stats::count_answer(request_method method, unsigned code,
                                std::chrono::nanoseconds taken) {
  requests[static_cast<std::size_t>(method)][code_slot(code)].add();
  // A negative duration counts as 0; cast to unsigned, it would become an enormous one.
  const auto nanoseconds = static_cast<std::uint64_t>(taken.count() > 0 ? taken.count() : 0);
  duration_nanoseconds.add(nanoseconds);
  // A bound includes its own value, as `le` (less or equal) requires: with a first bound of
  // 5000000 ns, an answer that took exactly that goes in bucket 0 and one of 5000001 ns moves on.
  // Past the last bound the index equals the number of bounds, so `duration_buckets` needs one
  // slot more than there are bounds.
  std::size_t bucket = 0;
  while (bucket < duration_bounds_ns.size() && nanoseconds > duration_bounds_ns[bucket]) ++bucket;
  duration_buckets[bucket].add();
}

// An errno that is negative or too large goes to the extra slot at index `counted_errnos`, which
// the page shows as "other".
void accept_stats::count_failure(int error) {
  failures[error >= 0 && static_cast<std::size_t>(error) < counted_errnos
               ? static_cast<std::size_t>(error)
               : counted_errnos]
      .add();
}

// Includes requests with an unlisted method or code, and those refused before their method was
// read.
std::uint64_t stats_totals::requests_total() const {
  std::uint64_t sum = 0;
  for (const auto& by_code : requests) {
    for (const std::uint64_t count : by_code) sum += count;
  }
  return sum;
}

// Blocks are handed out by reference, so `workers_` must be a container that leaves its elements
// in place as it grows. Nothing here removes a block: the counts of a worker that has gone stay in
// the sums, and the counters do not fall when the server stops and starts again.
worker_stats& engine_stats::new_worker_block() {
  std::lock_guard lock(mutex_);
  return workers_.emplace_back();
}

// The server asks for one block per port it opens, under the same rules as for the workers.
accept_stats& engine_stats::new_accept_block() {
  std::lock_guard lock(mutex_);
  return accepting_.emplace_back();
}

// Leaves `log_lines_lost` for the caller, which `server::metrics_text` fills in.
stats_totals engine_stats::read(std::uint64_t open_connections) const {
  stats_totals totals;
  totals.open_connections = open_connections;
  // Relaxed is enough: the number stands alone, and no other data is read on the strength of it.
  totals.restarts = restarts_.load(std::memory_order_relaxed);
  // Keeps the lists from growing during the walk. It does not hold off `count_answer`, which takes
  // no lock on this mutex, so the sums are not a picture of one instant: an answer counted
  // meanwhile may show in one total and not yet in another.
  std::lock_guard lock(mutex_);
  for (const worker_stats& block : workers_) {
    totals.bytes_read += block.bytes_read.read();
    totals.bytes_written += block.bytes_written.read();
    totals.duration_nanoseconds += block.duration_nanoseconds.read();
    for (std::size_t i = 0; i < totals.duration_buckets.size(); ++i) {
      totals.duration_buckets[i] += block.duration_buckets[i].read();
    }
    for (std::size_t i = 0; i < totals.closed.size(); ++i) totals.closed[i] += block.closed[i].read();
    for (std::size_t i = 0; i < totals.tls_handshakes.size(); ++i) {
      totals.tls_handshakes[i] += block.tls_handshakes[i].read();
    }
    for (std::size_t i = 0; i < totals.engine_answers.size(); ++i) {
      totals.engine_answers[i] += block.engine_answers[i].read();
    }
    for (std::size_t m = 0; m < totals.requests.size(); ++m) {
      for (std::size_t c = 0; c < counted_codes; ++c) {
        totals.requests[m][c] += block.requests[m][c].read();
      }
    }
  }
  for (const accept_stats& block : accepting_) {
    totals.accepted += block.accepted.read();
    for (std::size_t i = 0; i < totals.accept_failures.size(); ++i) {
      totals.accept_failures[i] += block.failures[i].read();
    }
  }
  return totals;
}

// The returned text becomes a label value, so changing one ends a series and starts another under
// the new name. Without a `default`, the compiler can warn of an enumerator that has no case;
// `count_` is listed to keep that warning quiet.
const char* name_of(close_reason reason) {
  switch (reason) {
    case close_reason::client_closed: return "client_closed";
    case close_reason::idle_timeout: return "idle_timeout";
    case close_reason::header_timeout: return "header_timeout";
    case close_reason::body_timeout: return "body_timeout";
    case close_reason::send_timeout: return "send_timeout";
    case close_reason::evicted: return "evicted";
    case close_reason::refused: return "refused";
    case close_reason::protocol_error: return "protocol_error";
    case close_reason::server_error: return "server_error";
    case close_reason::last_answer: return "last_answer";
    case close_reason::drain: return "drain";
    case close_reason::stopped: return "stopped";
    case close_reason::count_: break;
  }
  return "unknown";
}

// A new reason needs a case here and in `code_of`, since the page prints both labels side by side.
const char* name_of(engine_answer what) {
  switch (what) {
    case engine_answer::bad_request: return "bad_request";
    case engine_answer::bad_target: return "bad_target";
    case engine_answer::body_too_large: return "body_too_large";
    case engine_answer::uri_too_long: return "uri_too_long";
    case engine_answer::header_too_large: return "header_too_large";
    case engine_answer::not_implemented: return "not_implemented";
    case engine_answer::other_refusal: return "other_refusal";
    case engine_answer::plain_http: return "plain_http";
    case engine_answer::reply_unsendable: return "reply_unsendable";
    case engine_answer::reply_body_failed: return "reply_body_failed";
    case engine_answer::handler_timeout: return "handler_timeout";
    case engine_answer::no_listener: return "no_listener";
    case engine_answer::count_: break;
  }
  return "unknown";
}

// Several reasons share a code, 400 and 503 among them, so only the reason label tells them apart.
// The 0 is no HTTP status: it stands for a value that has no case.
unsigned code_of(engine_answer what) {
  switch (what) {
    case engine_answer::bad_request:
    case engine_answer::bad_target:
    case engine_answer::other_refusal:
    case engine_answer::plain_http: return 400;
    case engine_answer::body_too_large: return 413;
    case engine_answer::uri_too_long: return 414;
    case engine_answer::header_too_large: return 431;
    case engine_answer::not_implemented: return 501;
    case engine_answer::reply_unsendable:
    case engine_answer::reply_body_failed: return 500;
    case engine_answer::handler_timeout:
    case engine_answer::no_listener: return 503;
    case engine_answer::count_: break;
  }
  return 0;
}

// Real methods are spelled in upper case; "other" and "none" in lower case cannot be mistaken for
// one.
const char* name_of(request_method method) {
  switch (method) {
    case request_method::get: return "GET";
    case request_method::head: return "HEAD";
    case request_method::post: return "POST";
    case request_method::put: return "PUT";
    case request_method::delete_: return "DELETE";
    case request_method::options: return "OPTIONS";
    case request_method::patch: return "PATCH";
    case request_method::connect: return "CONNECT";
    case request_method::trace: return "TRACE";
    case request_method::other: return "other";
    case request_method::none: return "none";
    case request_method::count_: break;
  }
  return "none";
}

const char* name_of(tls_handshake result) {
  switch (result) {
    case tls_handshake::full: return "full";
    case tls_handshake::resumed: return "resumed";
    case tls_handshake::failed: return "failed";
    case tls_handshake::count_: break;
  }
  return "failed";
}

// Renders from sums already taken, so the caller's `totals` fix the engine's figures, while the
// process's own are read afresh on each call. Each metric is written as its help and type, then
// its samples.
std::string render_prometheus(const stats_totals& totals) {
  text_out out;
  out.help("hello_service_http_requests_total", "counter",
           "Requests answered (the answer's last byte handed to the kernel), by method and status "
           "code; method=\"none\" for requests refused before their method was read.");
  for (std::size_t m = 0; m < totals.requests.size(); ++m) {
    for (std::size_t c = 0; c < counted_codes; ++c) {
      // Most pairs of method and code never occur, so a pair appears only once it has been
      // counted. The smaller tables below print their zeros, which lets a query see the first
      // increase from 0 to 1.
      if (totals.requests[m][c] == 0) continue;
      // The last slot gathers the odd codes; the others map back, slot 304 to "404".
      const std::string code = c + 1 == counted_codes ? "other" : std::to_string(c + 100);
      out.sample(std::string("hello_service_http_requests_total{method=\"") +
                     name_of(static_cast<request_method>(m)) + "\",code=\"" + code + "\"}",
                 totals.requests[m][c]);
    }
  }
  out.help("hello_service_http_engine_answers_total", "counter",
           "Answers the engine made itself instead of a listener, by status code and reason.");
  for (std::size_t i = 0; i < totals.engine_answers.size(); ++i) {
    // The index is cast back to its reason, so the enumerators must run from 0 without gaps, in
    // the order the counters are stored. The same holds for the methods, handshakes and close
    // reasons.
    const auto what = static_cast<engine_answer>(i);
    out.sample(std::string("hello_service_http_engine_answers_total{code=\"") +
                   std::to_string(code_of(what)) + "\",reason=\"" + name_of(what) + "\"}",
               totals.engine_answers[i]);
  }
  out.help("hello_service_tls_handshakes_total", "counter",
           "TLS handshakes on https:// ports, by result (full, resumed, failed).");
  for (std::size_t i = 0; i < totals.tls_handshakes.size(); ++i) {
    out.sample(std::string("hello_service_tls_handshakes_total{result=\"") +
                   name_of(static_cast<tls_handshake>(i)) + "\"}",
               totals.tls_handshakes[i]);
  }
  out.help("hello_service_http_connections", "gauge", "Client connections open on the workers.");
  out.sample("hello_service_http_connections", totals.open_connections);
  out.help("hello_service_http_connections_accepted_total", "counter",
           "Client connections accepted.");
  out.sample("hello_service_http_connections_accepted_total", totals.accepted);
  out.help("hello_service_http_connections_closed_total", "counter",
           "Client connections closed, by reason.");
  for (std::size_t i = 0; i < totals.closed.size(); ++i) {
    out.sample(std::string("hello_service_http_connections_closed_total{reason=\"") +
                   name_of(static_cast<close_reason>(i)) + "\"}",
               totals.closed[i]);
  }
  out.help("hello_service_http_accept_failures_total", "counter",
           "Failed accepts on the listening sockets, by errno.");
  for (std::size_t i = 0; i < totals.accept_failures.size(); ++i) {
    // An errno that has not occurred is left out, as with the requests above.
    if (totals.accept_failures[i] == 0) continue;
    const std::string name = i == accept_stats::counted_errnos ? "other" : std::to_string(i);
    out.sample("hello_service_http_accept_failures_total{errno=\"" + name + "\"}",
               totals.accept_failures[i]);
  }
  out.help("hello_service_http_received_bytes_total", "counter", "Bytes read from clients.");
  out.sample("hello_service_http_received_bytes_total", totals.bytes_read);
  out.help("hello_service_http_sent_bytes_total", "counter",
           "Bytes handed to the kernel for clients.");
  out.sample("hello_service_http_sent_bytes_total", totals.bytes_written);
  out.help("hello_service_http_request_duration_seconds", "histogram",
           "From a request's last byte to its answer's last byte handed to the kernel.");
  // Prometheus expects each bucket to include all those below it, whereas `count_answer` fills
  // separate ones. Separate counts of 3, 2 and 1 are printed as 3, 5 and 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < totals.duration_buckets.size(); ++i) {
    cumulative += totals.duration_buckets[i];
    // The slot beyond the last bound is printed as "+Inf", which the format requires of a
    // histogram.
    const std::string bound = i < duration_bounds.size() ? bound_text(duration_bounds[i]) : "+Inf";
    out.sample("hello_service_http_request_duration_seconds_bucket{le=\"" + bound + "\"}",
               cumulative);
  }
  // The metric's name promises seconds, while the counter holds nanoseconds.
  out.sample("hello_service_http_request_duration_seconds_sum",
             static_cast<double>(totals.duration_nanoseconds) * 1e-9);
  // Taken from the buckets rather than from `requests_total`, so that it equals the "+Inf" bucket,
  // as a histogram must, even when answers were being counted during the read.
  out.sample("hello_service_http_request_duration_seconds_count", cumulative);
  out.help("hello_service_log_lines_lost_total", "counter",
           "Log lines that did not reach the log's destination whole.");
  out.sample("hello_service_log_lines_lost_total", totals.log_lines_lost);
  out.help("hello_service_restarts_total", "counter", "Restarts in place (SIGHUP, reload).");
  out.sample("hello_service_restarts_total", totals.restarts);

  // These metrics carry the standard `process_` names, without the service's prefix, so that
  // common dashboards find them.
  const process_figures process = read_process_figures();
  out.help("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", process.cpu_seconds);
  out.help("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", process.resident_bytes);
  out.help("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", process.open_fds);
  out.help("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", process.max_fds);
  out.help("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", process.start_time);
  return out.take();
}

}  // namespace engine
