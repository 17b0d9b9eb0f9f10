// service-host end to end: a real process, started with a module and arguments, steered with
// signals, and watched through its exit code, its standard error and its log file.
#include "engine/settings.h"
#include "support/child_process.h"
#include "support/network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::read_file;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls the log file until it holds `text`, for up to 5 s.
bool wait_for_log(const std::string& path, const std::string& text) {
  // 500 sleeps of 10 ms make up the 5 s; the time spent reading the file comes on top.
  for (int i = 0; i < 500; ++i) {
    if (contains(read_file(path), text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so log_path and port are picked before the
// test body runs and stay the same for the hosts it starts.
class host_test : public testing::Test {
 protected:
  std::string log_path = test_support::temporary_path("host.log");
  int port = test_support::pick_free_port();

  // Puts the host's own options first, then the module, then the module's arguments, which is the
  // order the host reads them in. The child_process is built directly in the caller's variable,
  // with no copy or move of the running process's handle.
  child_process start_host(std::vector<std::string> module_arguments,
                           const std::string& module = HELLO_SERVICE_MODULE) {
    std::vector<std::string> words{"--log-file", log_path, module};
    words.insert(words.end(), module_arguments.begin(), module_arguments.end());
    return child_process(SERVICE_HOST, words);
  }
};

// One process goes through a start, a restart and a stop. The requests /before and /after mark the
// two periods of service, so that the log can be checked against them at the end.
TEST_F(host_test, serves_restarts_on_sighup_and_stops_on_sigterm) {
  child_process host = start_host({"EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  EXPECT_EQ(test_support::send_request(port, "GET", "/before").body, "Hello World!");

  host.send_signal(SIGHUP);
  // The restart closes and reopens the port, so the next request has to wait for this line. The
  // text ends in a newline and cannot match the earlier "restarting" line.
  ASSERT_TRUE(wait_for_log(log_path, " info restarted\n"));
  EXPECT_EQ(test_support::send_request(port, "GET", "/after").body, "Hello World!");

  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << host.standard_error();
  // Checked once the process is gone, so a port that still answered would mean that something else
  // holds it.
  EXPECT_FALSE(test_support::accepts_connections(port));

  const std::string log = read_file(log_path);
  // The start line is matched in two parts that leave out the numbers of threads and open files,
  // since this test sets neither. The other texts end in a newline, so they match only at the end
  // of a log line.
  for (const std::string& expected :
       {" info starting module " + std::string(HELLO_SERVICE_MODULE) + " with \"EndPoint1\" \"" +
            std::to_string(port) + "\", ",
        std::string(" threads, open file limit "),
        std::string(" info started\n"), std::string(" info Serviced a GET request for /before\n"),
        std::string(" info restarting\n"), std::string(" info restarted\n"),
        std::string(" info Serviced a GET request for /after\n"),
        std::string(" info stopping\n"), std::string(" info stopped\n")}) {
    EXPECT_TRUE(contains(log, expected)) << "missing:" << expected << "in:\n" << log;
  }
  // find returns the first occurrence, so this compares the start of the restart with the request
  // after it: /after must not have been served by the module's first start.
  EXPECT_LT(log.find("restarting"), log.find("/after"));
  // With --log-file the log goes to the file, so a run without errors leaves standard error empty.
  EXPECT_EQ(host.standard_error(), "");
}

// Reads the kernel's count from the process's status file. The searched text is 10 characters long
// with its newline and tab, so at + 10 is the first digit: "\nThreads:\t7\n" gives 7, as stoi
// stops at the line's end. The leading newline ties the match to the start of a line. Gives -1
// when the text has no such line.
int threads_of(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nThreads:\t");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 10));
}

// Each engine thread is one more thread of the process, whatever the others are.
TEST_F(host_test, threads_size_the_engine) {
  int counts[2] = {0, 0};
  // The two rounds share one port and one log path, so the first host must have exited before the
  // second starts.
  for (const int threads : {3, 6}) {
    child_process host(SERVICE_HOST, {"--log-file", log_path, "--threads", std::to_string(threads),
                                      HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
    ASSERT_TRUE(test_support::wait_until_serving(port));
    // The comparison is the index: false (0) for 3 threads, true (1) for 6. The count has to be
    // taken before SIGTERM, while the process is alive and its engine is running.
    counts[threads == 6] = threads_of(host.pid());
    EXPECT_EQ(test_support::send_request(port, "GET", "/").body, "Hello World!");
    host.send_signal(SIGTERM);
    ASSERT_TRUE(host.wait_for_exit(2s));
    EXPECT_TRUE(contains(read_file(log_path), ", " + std::to_string(threads) + " threads, "));
  }
  // Subtracting cancels the threads that do not depend on the option, such as the main one: with n
  // of those, (n + 6) - (n + 3) is 3. If threads_of found nothing in both rounds, -1 - -1 would be
  // 0 and the test would fail.
  EXPECT_EQ(counts[1] - counts[0], 3) << counts[0] << " and " << counts[1] << " threads";
}

TEST_F(host_test, sigint_stops_it_too) {
  child_process host = start_host({"EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  host.send_signal(SIGINT);
  // The log is read only after the exit, because "stopped" is written at the end of the stop.
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(contains(read_file(log_path), " info stopped\n"));
}

// The same command line as start_host builds, but without --log-file. Standard error is read after
// the exit so that it holds the log up to the "stopped" line.
TEST_F(host_test, logs_to_standard_error_without_a_log_file) {
  child_process host(SERVICE_HOST, {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  test_support::send_request(port, "PUT", "/stderr");
  host.send_signal(SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(2s));
  const std::string error = host.standard_error();
  EXPECT_TRUE(contains(error, " info Serviced a PUT request for /stderr\n")) << error;
  EXPECT_TRUE(contains(error, " info stopped\n")) << error;
}

TEST_F(host_test, a_closed_log_pipe_loses_lines_but_not_the_service) {
  int log_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  // The write end of the pipe goes to the child, which must have it before the test closes its own
  // copy below.
  child_process host(SERVICE_HOST, {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)},
                     log_pipe[1]);
  ::close(log_pipe[1]);
  ::close(log_pipe[0]);  // nobody reads the log any more
  ASSERT_TRUE(test_support::wait_until_serving(port));
  // The module logs a line for each request, so the loop keeps the host writing to its log while
  // the answers must stay right.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(test_support::send_request(port, "GET", "/unlogged").body, "Hello World!");
  }
  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  // By default SIGPIPE ends a process that writes to a pipe without a reader. Such a death shows
  // here as exited being false, with the signal's number in code.
  EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
  EXPECT_EQ(status->code, 0);
}

TEST_F(host_test, version_prints_the_version_and_the_start_line_names_it) {
  child_process asked(SERVICE_HOST, {"--version"});
  const auto status = asked.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The version macro is a string literal that the compiler joins to its neighbours, so the whole
  // output is compared, down to the newline.
  EXPECT_EQ(asked.standard_output(), "service-host " HELLO_SERVICE_VERSION "\n");
  child_process host = start_host({"EndPoint1", std::to_string(port)});
  // The start line comes before the "started" line in the log, so it can be looked for once this
  // wait is over.
  ASSERT_TRUE(wait_for_log(log_path, " started\n"));
  EXPECT_TRUE(contains(read_file(log_path), ", service-host " HELLO_SERVICE_VERSION "\n"))
      << read_file(log_path);
  host.send_signal(SIGTERM);
  EXPECT_TRUE(host.wait_for_exit(2s));
}

TEST_F(host_test, help_prints_usage_and_exits_0) {
  child_process host(SERVICE_HOST, {"--help"});
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // Help that was asked for goes to standard output with exit code 0, whereas a usage error goes
  // to standard error with exit code 2.
  EXPECT_TRUE(contains(host.standard_output(), "usage: service-host"));
}

// `text` with each "PORT" replaced by `port`, and "LOG" by `log`.
std::string with_placeholders(std::string text, const std::string& port,
                              const std::string& log = "") {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"PORT", port}, {"LOG", log}}) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  }
  return text;
}

struct failure_case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and must
  // be unique within its table.
  const char* name;
  std::vector<std::string> words;  // the host's whole command line; "PORT" in it is a free port
  int exit_code;
  const char* error_text;  // a part of the one line on standard error; "<port>" is that port
};

class host_failure_test : public testing::TestWithParam<failure_case> {};

// Runs the host on one row of the table and expects it to end by itself, without a signal, within
// 5 s.
TEST_P(host_failure_test, exits_with_a_clear_error) {
  const failure_case& c = GetParam();
  // Picked at run time, which is why the table can only hold placeholders for it.
  const std::string port = std::to_string(test_support::pick_free_port());
  std::vector<std::string> words;
  for (const std::string& word : c.words) words.push_back(with_placeholders(word, port));
  child_process host(SERVICE_HOST, words);
  const auto status = host.wait_for_exit(5s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, c.exit_code);
  const std::string error = host.standard_error();
  EXPECT_TRUE(contains(error, "service-host: ")) << error;
  std::string expected = c.error_text;
  // The marker here is "<port>" and not "PORT" because some expected messages contain the word
  // PORT itself, as in "expected ADDRESS:PORT". Only the first marker is replaced, and 6 is its
  // length: "(<port>, from EndPoint1)" becomes "(8080, from EndPoint1)" for port 8080.
  if (const std::size_t at = expected.find("<port>"); at != std::string::npos) {
    expected.replace(at, 6, port);
  }
  EXPECT_TRUE(contains(error, expected)) << error;
}

// Exit code 2 stands for a mistake in the command line, the module file or the set-up, which a
// retry would not cure. The rows with 1 got past those checks and failed while starting. A new row
// must pick its code by that rule, as the service units act on it.
INSTANTIATE_TEST_SUITE_P(
    command_lines, host_failure_test,
    testing::Values(
        failure_case{"no_module", {}, 2, "no MODULE given"},
        failure_case{"unknown_option", {"--fast", HELLO_SERVICE_MODULE}, 2, "unknown option --fast"},
        failure_case{"log_file_without_path", {"--log-file"}, 2, "--log-file needs a PATH"},
        failure_case{"no_thread", {"--threads", "0", HELLO_SERVICE_MODULE}, 2,
                     "--threads takes a whole number from 1 to 256"},
        failure_case{"threads_not_a_number", {"--threads", "many", HELLO_SERVICE_MODULE}, 2,
                     "--threads takes a whole number from 1 to 256"},
        failure_case{"too_many_threads", {"--threads=100000", HELLO_SERVICE_MODULE}, 2,
                     "--threads takes a whole number from 1 to 256"},
        failure_case{"missing_module", {"/nonexistent/module.so"}, 2,
                     "/nonexistent/module.so: cannot open shared object file"},
        failure_case{"module_without_entry_points", {ACTORS_LOG_LIBRARY}, 2,
                     "undefined symbol: OnInitialize"},
        failure_case{"log_file_cannot_be_opened",
                     {"--log-file", "/proc/no/such/dir/x.log", HELLO_SERVICE_MODULE}, 2,
                     "cannot open the log file"},
        failure_case{"argument_not_utf8", {HELLO_SERVICE_MODULE, "EndPoint1", "\xff\xfe"}, 2,
                     "module argument 2 is not valid UTF-8"},
        // A port that can never be had: a bad setup, exit 2, which the units do not retry.
        failure_case{"invalid_port", {HELLO_SERVICE_MODULE, "EndPoint1", "99999"}, 2,
                     "OnInitialize returned false): the port after EndPoint1, \"99999\", is not "
                     "a whole number from 1 to 65535"},
        failure_case{"port_not_a_number", {HELLO_SERVICE_MODULE, "EndPoint1", "web"}, 2,
                     "OnInitialize returned false): the port after EndPoint1, \"web\", is not "
                     "a whole number from 1 to 65535"},
        failure_case{"no_port_text", {HELLO_SERVICE_MODULE, "EndPoint1"}, 2,
                     "OnInitialize returned false): no port follows EndPoint1, the last argument"},
        failure_case{"listen_without_address", {"--listen"}, 2, "--listen needs ADDRESS:PORT"},
        failure_case{"listen_not_an_address", {"--listen", "localhost:PORT", HELLO_SERVICE_MODULE,
                                               "EndPoint1", "PORT"},
                     2, "the address must be an IPv4 address or an IPv6 one in brackets"},
        failure_case{"listen_without_port", {"--listen", "127.0.0.1", HELLO_SERVICE_MODULE}, 2,
                     "expected ADDRESS:PORT"},
        failure_case{"listen_on_another_port", {"--listen", "127.0.0.1:1", HELLO_SERVICE_MODULE,
                                                "EndPoint1", "PORT"},
                     2, "--listen 127.0.0.1:1: not the module's port (<port>, from EndPoint1)"},
        failure_case{"listen_on_another_port_than_the_default", {"--listen", "127.0.0.1:1",
                                                                 HELLO_SERVICE_MODULE},
                     2, "--listen 127.0.0.1:1: not the module's port (30000, the default "
                        "without EndPoint1)"},
        failure_case{"module_without_path", {"--module"}, 2, "--module needs a PATH"},
        failure_case{"module_given_twice", {"--module", FAKE_MODULE, "--module=" FAKE_MODULE}, 2,
                     "--module given twice"},
        // Another module's own reason is its own to log: the host's check is a guess and says so.
        failure_case{"start_fails_for_a_reason_of_the_module", {FAKE_MODULE, "fail-start",
                                                                "EndPoint1", "PORT"},
                     1, "the module did not start (OnInitialize returned false): the host found "
                        "no cause: the port it guessed from the arguments as the hello module "
                        "reads them (<port>, from EndPoint1) is free on every interface; a module "
                        "that fails for a reason of its own should log it"},
        failure_case{"listen_on_an_address_not_here", {"--listen", "192.0.2.1:PORT",
                                                       HELLO_SERVICE_MODULE, "EndPoint1", "PORT"},
                     1, "cannot listen on 192.0.2.1:"},
        failure_case{"initialize_throws", {FAKE_MODULE, "throw"}, 1,
                     "the module did not start: fake module refused to start"}),
    [](const testing::TestParamInfo<failure_case>& p) { return std::string(p.param.name); });

// A mistake on the command line is one line, as every error is, with a pointer to --help rather
// than the whole usage after it.
TEST(host_usage_test, a_usage_error_is_one_line_that_points_to_help) {
  // The empty list is the command line without any word, which fails for want of a module.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--threads", "many", HELLO_SERVICE_MODULE},
                                             {"--threads=0", HELLO_SERVICE_MODULE},
                                             {"--fast", HELLO_SERVICE_MODULE},
                                             {},
                                             {"--module"}}) {
    child_process host(SERVICE_HOST, words);
    const auto status = host.wait_for_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    const std::string error = host.standard_error();
    // Counting newlines checks that the message is one line and that this line is ended.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_TRUE(contains(error, " (service-host --help prints the usage)\n")) << error;
    // The pointer to --help contains "the usage)" without a colon, so it does not trip this check;
    // the help text's "usage:" would.
    EXPECT_FALSE(contains(error, "usage:")) << error;
  }
}

// Unlike failure_case, a row holds no expected result: the different spellings must all lead to
// the same outcome, which the test states once.
struct option_case {
  const char* name;
  std::vector<std::string> words;  // "PORT": a free port, "LOG": the log file
};

class host_option_test : public testing::TestWithParam<option_case> {};

// Every option with a value takes it as the next word or after '=', and --module may stand among
// the options (as scripts/serve puts it before the user's): each command line serves the port on
// 127.0.0.1 alone, with 3 engine threads, logging to the file.
TEST_P(host_option_test, serves_as_the_options_say) {
  const std::string port = std::to_string(test_support::pick_free_port());
  const std::string log = test_support::temporary_path("options.log");
  std::vector<std::string> words;
  // Here both placeholders are filled, as the log path is also known only at run time.
  for (const std::string& word : GetParam().words) words.push_back(with_placeholders(word, port, log));
  child_process host(SERVICE_HOST, words);
  ASSERT_TRUE(test_support::wait_until_serving(std::stoi(port))) << host.standard_error();
  EXPECT_EQ(test_support::send_request(std::stoi(port), "GET", "/").body, "Hello World!");
  // On Linux the whole 127 block is loopback, so a listener on every interface would accept a
  // connection here too. One bound to the single address given does not.
  EXPECT_FALSE(test_support::accepts_connections(std::stoi(port), "127.0.0.2"))
      << "bound every interface";
  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << host.standard_error();
  // One line of the log proves several options at once: the module got exactly its own arguments,
  // the thread count was taken from the command line, and the log went to the given file.
  EXPECT_TRUE(contains(read_file(log), "\"EndPoint1\" \"" + port + "\", 3 threads, "))
      << read_file(log);
}

// The rows differ in how a value is attached and where the module stands. When --module names it,
// the first plain word already belongs to the module; in the last row "--" marks where the host's
// options end.
INSTANTIATE_TEST_SUITE_P(
    command_lines, host_option_test,
    testing::Values(
        option_case{"values_as_next_words", {"--log-file", "LOG", "--threads", "3", "--listen",
                                             "127.0.0.1:PORT", HELLO_SERVICE_MODULE, "EndPoint1",
                                             "PORT"}},
        option_case{"values_after_equals", {"--log-file=LOG", "--threads=3",
                                            "--listen=127.0.0.1:PORT", HELLO_SERVICE_MODULE,
                                            "EndPoint1", "PORT"}},
        option_case{"module_first", {"--module", HELLO_SERVICE_MODULE, "--listen",
                                     "127.0.0.1:PORT", "--threads", "3", "--log-file", "LOG",
                                     "EndPoint1", "PORT"}},
        option_case{"module_among_the_options", {"--threads=3", "--module=" HELLO_SERVICE_MODULE,
                                                 "--log-file", "LOG", "--listen=127.0.0.1:PORT",
                                                 "--", "EndPoint1", "PORT"}}),
    [](const testing::TestParamInfo<option_case>& p) { return std::string(p.param.name); });

// The members are strings rather than pointers because refusals_of_every_setting builds its rows
// at run time, and they must own their text.
struct setting_case {
  std::string name;
  std::string assignment;  // NAME=VALUE in the host's environment
  std::string error_text;
};

class host_setting_test : public testing::TestWithParam<setting_case> {};

// The engine reads its settings when the listener opens; the host checks them first, so that a
// mistake is reported by name instead of as a module that did not start.
TEST_P(host_setting_test, a_bad_engine_setting_exits_2_naming_it) {
  const setting_case& c = GetParam();
  // env sets the variable and then replaces itself with the host in the same process, so the exit
  // code and standard error seen here are the host's. The test's own environment stays as it was.
  child_process host("/usr/bin/env", {c.assignment, SERVICE_HOST, HELLO_SERVICE_MODULE, "EndPoint1",
                                      std::to_string(test_support::pick_free_port())});
  const auto status = host.wait_for_exit(5s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 2);
  const std::string error = host.standard_error();
  // The message repeats the assignment as given, also when the value is empty:
  // "HELLO_DRAIN_TIMEOUT_MS=: expected ...".
  EXPECT_TRUE(contains(error, "service-host: " + c.assignment + ": " + c.error_text)) << error;
}

// These rows spell out the ranges and units by hand, so a change of a limit in the engine's table
// shows up here. The generated cases below take their numbers from that table and would follow the
// change.
INSTANTIATE_TEST_SUITE_P(
    settings, host_setting_test,
    testing::Values(
        setting_case{"not_a_number", "HELLO_IDLE_TIMEOUT_MS=abc",
                     "expected a whole number of milliseconds from 1 to 86400000"},
        setting_case{"empty", "HELLO_DRAIN_TIMEOUT_MS=",
                     "expected a whole number of milliseconds from 1 to 86400000"},
        setting_case{"negative", "HELLO_HEADER_TIMEOUT_MS=-5",
                     "expected a whole number of milliseconds from 1 to 86400000"},
        setting_case{"zero_connections", "HELLO_MAX_CONNECTIONS=0",
                     "expected a whole number of connections from 1 to 10000000"},
        setting_case{"too_many_threads", "HELLO_THREADS=999",
                     "expected a whole number of threads from 1 to 256"},
        setting_case{"header_limit_too_small", "HELLO_MAX_HEADER_BYTES=10",
                     "expected a whole number of bytes from 1024 to 1048576"},
        setting_case{"body_memory_too_small", "HELLO_MAX_BODY_MEMORY_BYTES=100",
                     "expected a whole number of bytes from 1024 to 1099511627776"},
        setting_case{"zero_requests_per_connection", "HELLO_MAX_REQUESTS_PER_CONNECTION=0",
                     "expected a whole number of requests from 1 to 1000000000"}),
    [](const testing::TestParamInfo<setting_case>& p) { return p.param.name; });

// Every number row of the engine's settings table: one below its range (where there is room),
// one above, and a number with a unit after it. A row that takes text has cases of its own.
std::vector<setting_case> refusals_of_every_setting() {
  // A row HELLO_THREADS with the range 1 to 256 gives three cases: hello_threads_below with the
  // value 0, hello_threads_above with 257 and hello_threads_with_a_unit with 1k. The three share
  // one expected message, built from the row's unit and range.
  std::vector<setting_case> cases;
  for (const engine::setting& row : engine::setting_table) {
    if (row.takes_text) continue;
    std::string name(row.variable);
    // Lower case only makes the test names match the others; the assignment below uses the
    // variable's name unchanged. The parameter is an unsigned char because tolower is undefined
    // for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string variable(row.variable);
    const std::string takes = "expected a whole number of " + std::string(row.unit) + " from " +
                              std::to_string(row.lowest) + " to " + std::to_string(row.highest);
    if (row.lowest > 0) {
      cases.push_back({name + "_below", variable + "=" + std::to_string(row.lowest - 1), takes});
    }
    cases.push_back({name + "_above", variable + "=" + std::to_string(row.highest + 1), takes});
    // The number before the "k" is the lowest one allowed, so the value can be refused only for
    // the unit and not for its range.
    cases.push_back({name + "_with_a_unit", variable + "=" + std::to_string(row.lowest) + "k",
                     takes});
  }
  return cases;
}

// A number row added to setting_table gets its cases here without a change to this file. The
// separate prefix keeps these tests apart from those of the table written by hand.
INSTANTIATE_TEST_SUITE_P(
    every_setting, host_setting_test, testing::ValuesIn(refusals_of_every_setting()),
    [](const testing::TestParamInfo<setting_case>& p) { return p.param.name; });

// A failed open leaves the engine's error in the library's tasks, which its thread pool may
// release after the host unloaded the module; on one CPU that happened at about every second
// run, and the host died of SIGSEGV instead of exiting 1.
TEST_F(host_test, a_port_in_use_exits_1_every_time_even_on_one_cpu) {
  // Holds the port through the runs below, so that each later host fails to open it. It starts
  // before the affinity is narrowed and keeps its own CPUs.
  child_process first = start_host({"EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  cpu_set_t everything;
  // Keeps the CPUs allowed now, both to choose one of them and to restore them at the end.
  ASSERT_EQ(sched_getaffinity(0, sizeof everything, &everything), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU in the allowed set instead of CPU 0, which may be outside it, in a
  // container for instance; the kernel refuses a set without a usable CPU.
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &everything)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the children inherit it
  // With a crash at about every second run, 20 good runs in a row by luck have a chance of 1 in
  // 2^20, about one in a million.
  for (int run = 0; run < 20; ++run) {
    child_process second(SERVICE_HOST, {"--threads", "3", HELLO_SERVICE_MODULE, "EndPoint1",
                                        std::to_string(port)});
    const auto status = second.wait_for_exit(5s);
    ASSERT_TRUE(status) << "run " << run;
    // Checked apart from the code, since for a process ended by a signal code holds the signal's
    // number: a SIGSEGV would read as 11.
    EXPECT_TRUE(status->exited) << "run " << run << ": ended by signal " << status->code;
    EXPECT_EQ(status->code, 1) << "run " << run;
  }
  // The mask belongs to the calling thread and is inherited, so without this the tests that
  // follow, and their hosts, would stay on one CPU.
  sched_setaffinity(0, sizeof everything, &everything);
}

// --listen serves the module's port on the given addresses only, through restarts, and a stop
// refuses new clients at once.
TEST_F(host_test, listen_serves_only_the_given_address) {
  child_process host(SERVICE_HOST, {"--log-file", log_path, "--listen", "127.0.0.1:" + std::to_string(port),
                                    HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  EXPECT_EQ(test_support::send_request(port, "GET", "/here").body, "Hello World!");
  // A second loopback address tells a listener on the one given address from a listener on every
  // interface.
  EXPECT_FALSE(test_support::accepts_connections(port, "127.0.0.2")) << "bound every interface";
  host.send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_log(log_path, " restarted\n"));
  // The address came from the host's command line, not from the module's arguments, so the restart
  // has to apply it again; this request shows that the port is served there.
  EXPECT_EQ(test_support::send_request(port, "GET", "/after-restart").body, "Hello World!");
  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(test_support::accepts_connections(port)) << "still listening after the stop";
}

TEST_F(host_test, listen_on_ipv6_loopback_only) {
  // The kernel has this file only when IPv6 is available; without it the host could not listen on
  // the address and the test would fail for no fault of its own.
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 here";
  child_process host(SERVICE_HOST, {"--listen", "[::1]:" + std::to_string(port),
                                    HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  std::string answer;
  // Asks until something answers, for at most 100 rounds with a sleep of 20 ms before each. A
  // failed exchange becomes an empty string and leads to another round, while a non-empty answer,
  // right or wrong, ends the loop and is judged below.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    answer = test_support::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    2s, "::1")
                 .value_or("");
  }
  EXPECT_NE(answer.find("Hello World!"), std::string::npos) << answer;
  EXPECT_FALSE(test_support::accepts_connections(port)) << "bound IPv4 too";
  host.send_signal(SIGTERM);
  EXPECT_TRUE(host.wait_for_exit(3s));
}

// A repeated --listen serves every address given (the same path as a socket unit with two
// ListenStream= on the port), before a restart and after it.
TEST_F(host_test, listen_twice_serves_both_addresses_through_a_restart) {
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 here";
  child_process host(SERVICE_HOST, {"--log-file", log_path, "--listen", "127.0.0.1:" + std::to_string(port),
                                    "--listen", "[::1]:" + std::to_string(port), HELLO_SERVICE_MODULE,
                                    "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  // A failed exchange gives "(refused)", which cannot contain the expected text.
  const auto answer_from = [this](const char* address) {
    return test_support::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                  2s, address)
        .value_or("(refused)");
  };
  // Both addresses are asked in each pass, and the restart happens at the end of the first one.
  // SCOPED_TRACE adds the pass to a failure's message, as the checks are the same lines both
  // times.
  for (const char* when : {"before the restart", "after the restart"}) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(contains(answer_from("127.0.0.1"), "Hello World!"));
    EXPECT_TRUE(contains(answer_from("::1"), "Hello World!"));
    if (std::string(when) == "before the restart") {
      host.send_signal(SIGHUP);
      // Without this wait the second pass could reach the listeners from before the restart and
      // prove nothing.
      ASSERT_TRUE(wait_for_log(log_path, " restarted\n"));
    }
  }
  // Two lines are one for each address. As the log covers both starts, the count also shows that
  // the restart did not write them again.
  EXPECT_EQ(test_support::count_in_file(log_path, ": the module's port, served there"), 2u);
  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Checks the message and the exit code of one failed start; the test on one CPU above checks that
// the exit stays orderly over many runs.
TEST_F(host_test, a_port_in_use_exits_1) {
  child_process first = start_host({"EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  child_process second(SERVICE_HOST, {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  const auto status = second.wait_for_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  // The reason ends in the system's own text for the error, so the message must carry the cause
  // from the failed bind and not only that OnInitialize returned false.
  EXPECT_TRUE(contains(second.standard_error(),
                       "OnInitialize returned false): cannot listen on port " +
                           std::to_string(port) + " on every interface: Address already in use"))
      << second.standard_error();
  // The failed second start must leave the first host serving as before.
  EXPECT_EQ(test_support::send_request(port, "GET", "/").body, "Hello World!");
}

TEST_F(host_test, a_failed_shutdown_exits_1) {
  // With this word the fake module starts normally and only its OnShutdown returns false, so the
  // failure appears at the stop.
  child_process host = start_host({"fail-shutdown"}, FAKE_MODULE);
  // The fake module serves nothing; the log line says when it has started.
  ASSERT_TRUE(wait_for_log(log_path, " started\n"));
  host.send_signal(SIGTERM);
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  // A failed stop is reported twice: the reason on standard error, even though a log file is in
  // use, and an error line in the log.
  EXPECT_TRUE(contains(host.standard_error(), "OnShutdown returned false"));
  EXPECT_TRUE(contains(read_file(log_path), " error the module did not stop cleanly"));
}

TEST_F(host_test, a_failed_restart_exits_1) {
  // The fake module counts its starts in a static variable: the first call makes it 1 and
  // succeeds, the second makes it 2 and fails. This works only while the host keeps the module
  // loaded across the restart, as loading it anew would set the count back to 0.
  child_process host = start_host({"fail-restart"}, FAKE_MODULE);
  ASSERT_TRUE(wait_for_log(log_path, " started\n"));
  host.send_signal(SIGHUP);
  // No SIGTERM is sent: the host has to end by itself once the restart has failed, instead of
  // staying alive without a started module.
  const auto status = host.wait_for_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(contains(host.standard_error(), "OnInitialize returned false"));
}

}  // namespace
