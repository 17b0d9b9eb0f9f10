// The metrics endpoint of a running service-host (--metrics, HELLO_METRICS_LISTEN): its counters
// against what the clients of a known mix of requests saw, its answers to other paths and
// methods, its refusal of the module's port, promtool's check of its output, and Debian's
// Prometheus scraping it under load.
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/running_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::running_host;

// Every sample of a scrape, by its name and labels as written ("name{a=\"b\"}").
using samples = std::map<std::string, double>;

samples parse_samples(const std::string& text) {
  samples parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    parsed[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return parsed;
}

std::string scrape_text(int metrics_port) {
  const test_support::http_reply reply = test_support::send_request(metrics_port, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return reply.body;
}

samples scrape(int metrics_port) { return parse_samples(scrape_text(metrics_port)); }

double value_of(const samples& from, const std::string& name) {
  const auto found = from.find(name);
  return found == from.end() ? 0 : found->second;
}

double closed_in_all(const samples& from) {
  double sum = 0;
  for (const auto& [name, value] : from) {
    if (name.rfind("hello_service_http_connections_closed_total{", 0) == 0) sum += value;
  }
  return sum;
}

// Scrapes until every connection accepted has closed (those that linger after their last answer
// close once their client has) and no new one came for 100 ms (a client that connected, the
// readiness probe say, may be accepted a moment later), at most for `limit`.
samples scrape_when_idle(int metrics_port, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  samples last = scrape(metrics_port);
  for (;;) {
    std::this_thread::sleep_for(100ms);
    samples now = scrape(metrics_port);
    const double accepted = value_of(now, "hello_service_http_connections_accepted_total");
    if ((value_of(now, "hello_service_http_connections") == 0 && accepted == closed_in_all(now) &&
         accepted == value_of(last, "hello_service_http_connections_accepted_total")) ||
        std::chrono::steady_clock::now() >= until) {
      return now;
    }
    last = std::move(now);
  }
}

std::string status_line_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

bool program_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct metrics_host {
  explicit metrics_host(const std::string& environment = "",
                        std::vector<std::string> options = {})
      : metrics_port(test_support::pick_free_port()),
        host(environment, with_metrics(std::move(options), metrics_port)) {
    EXPECT_TRUE(test_support::wait_until_serving(metrics_port));
  }
  static std::vector<std::string> with_metrics(std::vector<std::string> options, int port) {
    options.push_back("--metrics");
    options.push_back("127.0.0.1:" + std::to_string(port));
    return options;
  }
  int metrics_port;
  running_host host;
};

TEST(metrics_test, the_counters_match_what_the_clients_of_a_known_mix_saw) {
  metrics_host served("export HELLO_MAX_BODY_BYTES=1024 HELLO_MAX_HEADER_BYTES=2048 "
                      "HELLO_MAX_CONNECTIONS=2;",
                      {"--threads", "1"});  // one worker: its connections are the ones evicted
  const int port = served.host.port();
  const samples before = scrape_when_idle(served.metrics_port);

  struct batch {
    std::string method;
    std::string request;  // sent as it is on a connection of its own, read until closed
    int count;
    std::string status_line;
  };
  const std::string long_field(3000, 'a');
  const std::vector<batch> mix = {
      {"GET", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20, "HTTP/1.1 200 OK"},
      {"POST", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       5, "HTTP/1.1 200 OK"},
      {"none", "NOT A REQUEST\r\n\r\n", 7, "HTTP/1.1 400 Bad Request"},
      {"POST", "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
       3, "HTTP/1.1 413 Payload Too Large"},
      // Sent whole, it is refused before its request line is taken: method "none".
      {"none", "GET /d HTTP/1.1\r\nHost: x\r\nX-Long: " + long_field + "\r\n\r\n", 4,
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const batch& each : mix) {
    for (int i = 0; i < each.count; ++i) {
      const std::optional<std::string> raw = test_support::exchange(port, each.request);
      ASSERT_TRUE(raw);
      ASSERT_EQ(status_line_of(*raw), each.status_line) << each.request.substr(0, 40);
    }
  }
  // At the limit of two connections, two idle keep-alive ones and a newcomer: the connection
  // idle longest is closed for it.
  ASSERT_EQ(value_of(scrape_when_idle(served.metrics_port), "hello_service_http_connections"), 0);
  test_support::connection first(port);
  std::optional<test_support::connection> second(std::in_place, port);
  const std::string keep_alive = "GET /e HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(first.send(keep_alive));
  ASSERT_NE(first.receive_until("Hello World!").find("200 OK"), std::string::npos);
  ASSERT_TRUE(second->send(keep_alive));
  ASSERT_NE(second->receive_until("Hello World!").find("200 OK"), std::string::npos);
  EXPECT_EQ(test_support::send_request(port, "GET", "/f").status, 200);
  const auto evicted = first.receive_until_closed(2s);
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.bytes, "");
  // The newcomer's own connection closes on the host's side a moment after its client has the
  // answer (under ThreadSanitizer, after the scrape): scraped until it has, up to 2 s.
  samples during = scrape(served.metrics_port);
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       value_of(during, "hello_service_http_connections") > 1 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    during = scrape(served.metrics_port);
  }
  EXPECT_EQ(value_of(during, "hello_service_http_connections"), 1) << "the second one, idle";

  second.reset();
  const samples after = scrape_when_idle(served.metrics_port);
  const auto grew = [&](const std::string& name) {
    return value_of(after, name) - value_of(before, name);
  };
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"GET\",code=\"200\"}"), 23);
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"POST\",code=\"200\"}"), 5);
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"none\",code=\"400\"}"), 7);
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"POST\",code=\"413\"}"), 3);
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"none\",code=\"431\"}"), 4);
  EXPECT_EQ(grew("hello_service_http_request_duration_seconds_count"), 42);
  EXPECT_EQ(grew("hello_service_http_engine_answers_total{code=\"400\",reason=\"bad_request\"}"), 7);
  EXPECT_EQ(grew("hello_service_http_engine_answers_total{code=\"413\",reason=\"body_too_large\"}"),
            3);
  EXPECT_EQ(
      grew("hello_service_http_engine_answers_total{code=\"431\",reason=\"header_too_large\"}"), 4);
  EXPECT_EQ(grew("hello_service_http_connections_closed_total{reason=\"evicted\"}"), 1);
  EXPECT_EQ(grew("hello_service_http_connections_closed_total{reason=\"protocol_error\"}"), 14);
  // Answered with "Connection: close": 20 + 5, and the newcomer's request.
  EXPECT_EQ(grew("hello_service_http_connections_closed_total{reason=\"last_answer\"}"), 26);
  // The second keep-alive connection.
  EXPECT_EQ(grew("hello_service_http_connections_closed_total{reason=\"client_closed\"}"), 1);
  EXPECT_EQ(grew("hello_service_http_connections_accepted_total"), 42);
  EXPECT_EQ(value_of(after, "hello_service_http_connections"), 0);
  EXPECT_GT(grew("hello_service_http_received_bytes_total"), 7 * 17 + 3 * 2000);
  EXPECT_GT(grew("hello_service_http_sent_bytes_total"), 42 * 20);
  EXPECT_EQ(value_of(after, "hello_service_restarts_total"), 0);

  // A restart in place is counted.
  served.host.process().send_signal(SIGHUP);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (value_of(scrape(served.metrics_port), "hello_service_restarts_total") == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(value_of(scrape(served.metrics_port), "hello_service_restarts_total"), 1);
}

// Every byte a client sent and every byte it got is counted, also on a connection that idled
// past a second (it then waits for its next request in a read of its own) and after a
// pipelined pair.
TEST(metrics_test, the_byte_counts_are_what_the_client_sent_and_received) {
  metrics_host served("", {"--threads", "1"});
  const samples before = scrape_when_idle(served.metrics_port);
  const std::string one = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string two = "PUT /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string received;
  {
    test_support::connection client(served.host.port());
    ASSERT_TRUE(client.send(one));
    received += client.receive_until("Hello World!");
    std::this_thread::sleep_for(1300ms);  // idle past a second
    ASSERT_TRUE(client.send(two + one));
    std::string pair = client.receive_until("Hello World!");
    while (pair.find("Hello World!", pair.find("Hello World!") + 1) == std::string::npos) {
      const std::string more = client.receive_until("Hello World!", 2s);
      if (more.empty()) break;
      pair += more;
    }
    received += pair;
    ASSERT_TRUE(client.send(last));
    received += client.receive_all();
  }
  const samples after = scrape_when_idle(served.metrics_port);
  const auto grew = [&](const std::string& name) {
    return value_of(after, name) - value_of(before, name);
  };
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"GET\",code=\"200\"}"), 3);
  EXPECT_EQ(grew("hello_service_http_requests_total{method=\"PUT\",code=\"200\"}"), 1);
  EXPECT_EQ(grew("hello_service_http_received_bytes_total"),
            static_cast<double>(one.size() * 2 + two.size() + last.size()));
  EXPECT_EQ(grew("hello_service_http_sent_bytes_total"), static_cast<double>(received.size()));
}

TEST(metrics_test, only_get_and_head_of_the_metrics_path_are_answered) {
  metrics_host served;
  struct request_case {
    std::string request;
    std::string status_line;
  };
  const std::vector<request_case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const request_case& each : cases) {
    const std::optional<std::string> raw = test_support::exchange(served.metrics_port, each.request);
    ASSERT_TRUE(raw);
    EXPECT_EQ(status_line_of(*raw), each.status_line) << each.request;
    if (each.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(raw->substr(raw->find("\r\n\r\n") + 4), "") << "no body for HEAD";
    }
  }
  EXPECT_NE(test_support::send_request(served.metrics_port, "POST", "/metrics")
                .headers["allow"]
                .find("GET"),
            std::string::npos);
  // The module's port does not serve the metrics.
  EXPECT_EQ(test_support::send_request(served.host.port(), "GET", "/metrics").body, "Hello World!");
}

// A scraper that connects and sends nothing holds the metrics thread for a few seconds at most,
// and the workers not at all.
TEST(metrics_test, a_scraper_that_sends_nothing_stalls_neither_the_workers_nor_the_next_scrape) {
  metrics_host served;
  test_support::connection silent(served.metrics_port);
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test_support::send_request(served.host.port(), "GET", "/").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  const samples later = scrape(served.metrics_port);
  EXPECT_EQ(value_of(later, "hello_service_http_requests_total{method=\"GET\",code=\"200\"}"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_TRUE(silent.receive_until_closed(1s).closed) << "cut off after its time";
}

struct bad_setting_case {
  std::vector<std::string> words;  // before the module
  std::string environment;         // for the shell
  std::string message;             // in the host's one line on standard error
};

TEST(metrics_test, a_bad_address_and_the_modules_own_port_are_refused_with_their_reason) {
  const int port = test_support::pick_free_port();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::vector<bad_setting_case> cases = {
      {{"--metrics", own}, "",
       "service-host: the metrics (--metrics " + own + ") are served on port " +
           std::to_string(port) + ", the module's port: give them a port of their own"},
      {{}, "HELLO_METRICS_LISTEN=" + own + " ",
       "service-host: the metrics (HELLO_METRICS_LISTEN) are served on port " +
           std::to_string(port) + ", the module's port"},
      {{"--metrics", "localhost:9130"}, "",
       "service-host: HELLO_METRICS_LISTEN=localhost:9130: expected ADDRESS:PORT"},
      {{"--metrics", "127.0.0.1"}, "", "service-host: HELLO_METRICS_LISTEN=127.0.0.1: expected ADDRESS:PORT"},
      {{"--metrics", "127.0.0.1:0"}, "",
       "service-host: HELLO_METRICS_LISTEN=127.0.0.1:0: expected ADDRESS:PORT"},
      {{}, "HELLO_METRICS_LISTEN=[::1] ", "service-host: HELLO_METRICS_LISTEN=[::1]: expected ADDRESS:PORT"},
  };
  for (const bad_setting_case& each : cases) {
    std::string command = each.environment + "exec '" SERVICE_HOST "'";
    for (const std::string& word : each.words) command += " '" + word + "'";
    command += " '" HELLO_SERVICE_MODULE "' EndPoint1 " + std::to_string(port);
    child_process host("/bin/sh", {"-c", command});
    const auto exit = host.wait_for_exit(5s);
    ASSERT_TRUE(exit) << command;
    EXPECT_EQ(exit->code, 2) << command;
    EXPECT_NE(host.standard_error().find(each.message), std::string::npos)
        << host.standard_error();
  }
  // A metrics port that another process holds: a cause that may pass (exit 1), named.
  const int held_port = test_support::pick_free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(held_port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string held = "127.0.0.1:" + std::to_string(held_port);
  child_process host(SERVICE_HOST, {"--metrics", held, HELLO_SERVICE_MODULE, "EndPoint1",
                                    std::to_string(port)});
  const auto exit = host.wait_for_exit(5s);
  ::close(holder);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(host.standard_error().find("cannot serve the metrics on " + held +
                                       " (HELLO_METRICS_LISTEN, --metrics): Address already in use"),
            std::string::npos)
      << host.standard_error();
}

TEST(metrics_test, promtool_finds_nothing_to_report_in_the_output) {
  if (!program_exists("promtool")) GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  metrics_host served;
  for (int i = 0; i < 3; ++i) test_support::send_request(served.host.port(), "GET", "/");
  test_support::exchange(served.host.port(), "BAD\r\n\r\n");
  const std::string output = test_support::temporary_path("metrics.txt");
  std::ofstream(output) << scrape_text(served.metrics_port);
  const std::string report = test_support::temporary_path("promtool.txt");
  const int status =
      std::system(("promtool check metrics < '" + output + "' > '" + report + "' 2>&1").c_str());
  std::ifstream read_back(report);
  const std::string said((std::istreambuf_iterator<char>(read_back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_EQ(said, "");
}

// Prometheus's answer to an instant query, evaluated at `at`: the value of its one result, or
// nothing (yet). {"status":"success","data":{"resultType":"vector","result":[{"metric":{},
// "value":[T,"R"]}]}}
std::optional<double> prometheus_value(int port, const std::string& query,
                                       std::chrono::system_clock::time_point at,
                                       std::string& answer) {
  const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", seconds);
  const test_support::http_reply reply =
      test_support::send_request(port, "GET", "/api/v1/query?query=" + query + "&time=" + time);
  answer = reply.body;
  const std::size_t value = answer.find("\"value\":[");
  if (reply.status != 200 || value == std::string::npos) return std::nullopt;
  const std::size_t quote = answer.find('"', answer.find(',', value) + 1);
  return std::stod(answer.substr(quote + 1));
}

// Prometheus itself (Debian's), on loopback with storage of its own, scraping every second while
// clients keep the host busy: its rate of requests over a window of the test's choosing answers
// about what the clients saw answered in that same window. (The load on a shared machine varies
// from second to second: the clients' figure over another stretch of time need not match.)
TEST(metrics_test, prometheus_scrapes_a_host_under_load_and_sees_its_request_rate) {
  if (!program_exists("prometheus")) {
    GTEST_SKIP() << "prometheus is not installed (scripts/install-dependencies --tests installs it)";
  }
  metrics_host served;
  const int prometheus_port = test_support::pick_free_port();
  const std::filesystem::path work = test_support::temporary_path("prometheus");
  std::filesystem::create_directories(work / "data");
  std::ofstream(work / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: hello\n    static_configs:\n"
         "      - targets: ['127.0.0.1:" << served.metrics_port << "']\n";
  child_process prometheus(
      "/usr/bin/env",
      {"prometheus", "--config.file=" + (work / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (work / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
       "--log.level=warn"});
  ASSERT_TRUE(test_support::wait_until_serving(prometheus_port, 20s)) << prometheus.standard_error();
  // Prometheus takes its first targets some seconds after it serves (its discovery sends them on
  // every 5 s): a window before that would hold too few scrapes, and rate() would make up the
  // rest of it from them.
  std::optional<double> up;
  std::string answer;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       up != 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    up = prometheus_value(prometheus_port, "up", std::chrono::system_clock::now(), answer);
  }
  ASSERT_EQ(up, 1) << "Prometheus did not scrape the host within 20 s: " << answer;

  // The window: some 10 s of the load, once it has run for 2 s, with the clients' count at each
  // end.
  test_support::load_generator load(served.host.port(), 4, 30s);
  std::this_thread::sleep_for(2s);
  const std::uint64_t answered_before = load.counts().answered;
  const auto window_start = std::chrono::system_clock::now();
  std::this_thread::sleep_for(10s);
  const std::uint64_t answered_after = load.counts().answered;
  const auto window_end = std::chrono::system_clock::now();
  load.stop();
  const auto window =
      std::chrono::duration_cast<std::chrono::milliseconds>(window_end - window_start);
  const double client_rate = static_cast<double>(answered_after - answered_before) /
                             std::chrono::duration<double>(window).count();

  // The scrapes of the window are stored once they have ended: asked until it answers, at most
  // 20 s.
  std::optional<double> rate;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!rate && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1s);
    rate = prometheus_value(prometheus_port,
                            "sum(rate(hello_service_http_requests_total%5B" +
                                std::to_string(window.count()) + "ms%5D))",
                            window_end, answer);
    if (rate && *rate == 0) rate.reset();
  }
  ASSERT_TRUE(rate) << answer;
  // Over the same window the two agree within a few percent; the margin is for scrapes that a
  // loaded machine delays past their timeout, which rate() then makes up from their neighbours.
  EXPECT_GT(*rate, client_rate / 2) << answer << " against " << client_rate << " answers/s";
  EXPECT_LT(*rate, client_rate * 2) << answer << " against " << client_rate << " answers/s";
  std::printf("prometheus: %.0f requests/s over the window, the clients %.0f answers/s\n", *rate,
              client_rate);
  prometheus.send_signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait_for_exit(10s));
  std::filesystem::remove_all(work);
}

}  // namespace
