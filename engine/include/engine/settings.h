// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The engine's bounds and thread count, read from the environment when a listener opens, so that
// the module's argument list keeps its one meaning. Every variable is optional.
//
// Each setting is one row of `setting_table`: its variable, the member of `settings` it sets, its
// default, the whole numbers it takes and their unit (or, for a text such as an ADDRESS:PORT, the
// check of it), and one line on what it bounds and why this default. The reading, its checks and
// its error messages come from the rows, and so do the README's settings table, the manual page's
// ENVIRONMENT and the defaults file (a test fails while they differ; `cmake --build build
// --target update_settings_docs` rewrites them). A new setting is a member of `settings`, a row,
// and its use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace engine {

// Each member is set by the row of `setting_table` that points at it.
struct settings {
  unsigned threads;
  std::chrono::milliseconds header_timeout;
  std::chrono::milliseconds body_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds handler_timeout;
  std::chrono::milliseconds send_timeout;
  std::chrono::milliseconds drain_timeout;
  std::size_t max_header_bytes;
  std::size_t max_body_bytes;
  std::size_t max_body_memory_bytes;
  std::size_t max_connections;  // see `connection_ceiling`
  std::size_t max_requests_per_connection;
  std::string metrics_listen;  // ADDRESS:PORT; empty: the metrics are not served
};

// Where a row's value goes: a whole number of the row's unit, or, for a row that takes text (such
// as an ADDRESS:PORT), the text as it was set, empty while unset.
using setting_member = std::variant<unsigned settings::*, std::chrono::milliseconds settings::*,
                                    std::size_t settings::*, std::string settings::*>;

// The values of a row that takes text: their name in the docs and in the refusal ("expected
// ADDRESS:PORT"), one the defaults file shows, and the check that takes a text or refuses it.
// Unset, such a setting is off. Its row reads
//   {"HELLO_X_LISTEN", &settings::x_listen, {"ADDRESS:PORT", "127.0.0.1:9464", check}, "..."}
struct text_values {
  std::string_view in_words;
  std::string_view example;
  bool (*accepts)(std::string_view text) = nullptr;
};

// A row's default: a fixed number, or one the machine decides, which the docs state in words and
// the defaults file shows by an example.
struct setting_default {
  constexpr setting_default(std::uint64_t number) : fixed(number) {}
  constexpr setting_default(std::uint64_t (*decide)(), std::string_view in_words,
                            std::uint64_t for_example)
      : computed(true), compute(decide), text(in_words), example(for_example) {}

  std::uint64_t value() const { return computed ? compute() : fixed; }

  std::uint64_t fixed = 0;
  // A flag beside the pointer: a function's address is no constant the compiler may test in
  // every build (not under the sanitizers), and the rows are checked at compile time.
  bool computed = false;
  std::uint64_t (*compute)() = nullptr;
  std::string_view text;
  std::uint64_t example = 0;
};

// One engine setting. A number row's variable takes decimal digits only, a whole number from
// `lowest` to `highest` in `unit`; a text row's takes what its `text.accepts`. The description is
// one line of plain ASCII, `code` in backquotes, without a closing full stop: the docs add their
// own punctuation.
struct setting {
  template <typename number>
  constexpr setting(std::string_view variable_name, number settings::*number_member,
                    setting_default fallback, std::uint64_t lowest_value,
                    std::uint64_t highest_value, std::string_view unit_name,
                    std::string_view line)
      : variable(variable_name), member(number_member), default_value(fallback),
        lowest(lowest_value), highest(highest_value), unit(unit_name), description(line) {}

  constexpr setting(std::string_view variable_name, std::string settings::*text_member,
                    text_values values, std::string_view line)
      : variable(variable_name), member(text_member), default_value(0), takes_text(true),
        text(values), description(line) {}

  std::string_view variable;
  setting_member member;
  setting_default default_value;  // a number row's
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  std::string_view unit;  // plural, as in "a whole number of milliseconds"
  bool takes_text = false;
  text_values text;  // a text row's
  std::string_view description;
};

// Whether `text` is an ADDRESS:PORT as --listen takes it (127.0.0.1:9130, [::1]:9130).
bool accepts_socket_address(std::string_view text);

// The default HELLO_THREADS: one per CPU this process may run on, at most 64.
std::uint64_t one_thread_per_cpu();

inline constexpr std::uint64_t a_day_of_milliseconds = 24ULL * 3600 * 1000;

// Every engine setting, in the order the docs list them. The compiler checks each row (see
// settings.cpp): a range its member can hold, a default inside it, a variable and a member of its
// own, and a unit and description the docs can print; settings_test checks that a text row
// accepts its example.
inline constexpr setting setting_table[] = {
    {"HELLO_THREADS", &settings::threads,
     {one_thread_per_cpu, "one per CPU the process may run on (at most 64)", 4}, 1, 256,
     "threads",
     "event loops, one thread each: of the counts measured on 2 cores and on 11, one per CPU "
     "served best"},
    {"HELLO_HEADER_TIMEOUT_MS", &settings::header_timeout, 20'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "the whole request line and headers, from their first byte, so that dripping bytes cannot "
     "extend it: Apache's `RequestReadTimeout header=20` (nginx allows 60 s)"},
    {"HELLO_BODY_TIMEOUT_MS", &settings::body_timeout, 60'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "the whole request body: 1 MiB at 20 KiB/s fits in it; nginx's `client_body_timeout`"},
    {"HELLO_IDLE_TIMEOUT_MS", &settings::idle_timeout, 75'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "a keep-alive connection's wait for its next request: nginx's `keepalive_timeout`, longer "
     "than a balancer keeps idle upstream connections (nginx: 60 s), so that the balancer closes "
     "them and never sends a request into a closing one"},
    {"HELLO_HANDLER_TIMEOUT_MS", &settings::handler_timeout, 60'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "the listener's reply to a request; a client whose handler never replies gets `503` and a "
     "close: nginx's `proxy_read_timeout`"},
    {"HELLO_SEND_TIMEOUT_MS", &settings::send_timeout, 60'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "writing one answer, whole, to a client that does not read: nginx's `send_timeout`, "
     "Apache's `Timeout`"},
    {"HELLO_DRAIN_TIMEOUT_MS", &settings::drain_timeout, 1'000, 1, a_day_of_milliseconds,
     "milliseconds",
     "the grace period of a closing listener (a stop, a restart), in which the requests it "
     "received are answered"},
    {"HELLO_MAX_HEADER_BYTES", &settings::max_header_bytes, 16 * 1024, 1024, 1024 * 1024, "bytes",
     "the request line and header fields with their CRLFs and the empty line that ends them, to "
     "the byte: `414` when the line alone is longer, `431` otherwise, and `431` for a chunked "
     "body's trailer section too; nginx takes lines and fields of 8 KiB, Apache 8190 bytes a line"},
    {"HELLO_MAX_BODY_BYTES", &settings::max_body_bytes, 1024 * 1024, 0, 1ULL << 32, "bytes",
     "a request body (`413` beyond it): nginx's `client_max_body_size`"},
    {"HELLO_MAX_BODY_MEMORY_BYTES", &settings::max_body_memory_bytes, 256 * 1024 * 1024, 1024,
     1ULL << 40, "bytes",
     "request bodies held in memory by the whole process; past it bodies wait unread, within "
     "`HELLO_BODY_TIMEOUT_MS`. 256 bodies of 1 MiB at once, where 10000 connections could "
     "otherwise hold 10 GiB"},
    {"HELLO_MAX_CONNECTIONS", &settings::max_connections, 10'000, 1, 10'000'000, "connections",
     "open connections, never more than the open-file limit leaves room for; an idle one costs "
     "1.5 to 2.1 KiB besides the kernel's socket"},
    {"HELLO_MAX_REQUESTS_PER_CONNECTION", &settings::max_requests_per_connection, 1'000, 1,
     1'000'000'000, "requests",
     "requests on one keep-alive connection, the last answered with `Connection: close` "
     "(nginx's `keepalive_requests`), so that no client holds a connection for ever"},
    {"HELLO_METRICS_LISTEN", &settings::metrics_listen,
     {"ADDRESS:PORT", "127.0.0.1:9130", accepts_socket_address},
     "where `GET /metrics` is served in Prometheus's text format, on a port other than the "
     "module's (the host's `--metrics`); keep it on loopback"},
};

// The row of `variable`. Used in a constant expression, a name without a row does not build.
constexpr const setting& setting_named(std::string_view variable) {
  for (const setting& row : setting_table) {
    if (row.variable == variable) return row;
  }
  throw std::out_of_range("no engine setting has this variable");
}

// What the member of a number row holds in `values`, and how to set it; `value` must be in the
// row's range. Both throw std::logic_error for a text row.
std::uint64_t value_of(const settings& values, const setting& row);
void set_value(settings& values, const setting& row, std::uint64_t value);

// `text` as the value of a number row. Throws std::invalid_argument, "NAME=TEXT: expected a whole
// number of UNIT from LOWEST to HIGHEST", when it is not decimal digits alone or not in the range.
std::uint64_t read_setting(const setting& row, std::string_view text);

// `text` as the value of a text row. Throws std::invalid_argument, "NAME=TEXT: expected IN_WORDS",
// when the row does not accept it.
std::string read_text_setting(const setting& row, std::string_view text);

// Every row's default.
settings default_settings();

// The defaults, overridden by the variables that are set. Throws std::invalid_argument as
// `read_setting` does, for the first bad variable in the table's order.
settings settings_from_environment();

// Descriptors kept free beyond those the process holds when the engine starts (its own threads'
// event loops included): one batch of clients accepted before the workers take them in, and room
// for listening sockets, their spare descriptors, log files and the module's own files.
constexpr std::size_t accept_batch = 256;
constexpr std::size_t descriptor_reserve = accept_batch + 64;

// The most connections the open-file limit leaves room for, when `descriptors_held` are open
// already: the engine caps `max_connections` at this when it starts, so that accepting never runs
// out of descriptors before the connection limit is reached.
std::size_t connection_ceiling(std::size_t descriptors_held);

}  // namespace engine
