// Clients that misbehave, interleaved with good ones: the service keeps answering the good ones,
// survives the bad ones, and no client can forge or break a log line.
#include "support/child_process.h"
#include "support/network.h"
#include "support/non_readers.h"
#include "support/running_host.h"
#include "support/tls_connection.h"
#include "handlers/handlers.h"
#include "hello_service/listener_engine.h"

#include "actors/log.h"

#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_listener.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::connection;

// What carries the bad clients and the good ones: plain TCP to service-host, or TLS to an
// https:// listener of the kit's with the module's handlers, in this process (the module serves
// http:// only), with a certificate made at build time (tests/CMakeLists.txt).
using test_support::transport;

std::unique_ptr<test_support::client_stream> dial(int port, transport carrier) {
  if (carrier == transport::tls) return std::make_unique<test_support::tls_connection>(port);
  return std::make_unique<connection>(port);
}

struct misbehaviour {
  const char* name;
  std::function<void(int port, transport carrier)> act;
};

// Sends `bytes` and reads the start of whatever reply comes, without waiting for more.
void send_and_glance(int port, const std::string& bytes, transport carrier = transport::plain) {
  const auto client = dial(port, carrier);
  client->send(bytes);
  client->receive_until("\r\n\r\n", 2s);
}

void send_and_close(int port, const std::string& bytes, transport carrier) {
  dial(port, carrier)->send(bytes);
}

std::string with_header_of(std::size_t size) {
  return "GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n";
}

// Over TLS each of these shakes hands first, then misbehaves inside the TLS connection.
const std::vector<misbehaviour>& misbehaviours() {
  static const std::vector<misbehaviour> all{
      {"connect_and_close", [](int port, transport carrier) { dial(port, carrier); }},
      {"half_request_line",
       [](int port, transport carrier) { send_and_close(port, "GET /ha", carrier); }},
      {"half_headers",
       [](int port, transport carrier) {
         send_and_close(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Ha", carrier);
       }},
      {"reset_after_request",
       [](int port, transport carrier) {
         const auto client = dial(port, carrier);
         const linger reset{1, 0};
         setsockopt(client->descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         client->send("GET /reset HTTP/1.1\r\nHost: x\r\n\r\n");
       }},
      {"malformed_request_line",
       [](int port, transport carrier) { send_and_glance(port, "GARBAGE\r\n\r\n", carrier); }},
      {"no_version",
       [](int port, transport carrier) { send_and_glance(port, "GET /\r\n\r\n", carrier); }},
      {"invalid_uri",
       [](int port, transport carrier) {
         send_and_glance(port, "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", carrier);
       }},
      {"bytes_above_0x7f",
       [](int port, transport carrier) {
         send_and_glance(port, "GET /\x80\xff\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", carrier);
       }},
      {"control_characters",
       [](int port, transport carrier) {
         const char request[] = "GET /a\x01\x1b[31m\x7f\0b HTTP/1.1\r\nHost: x\r\n\r\n";
         send_and_glance(port, std::string(request, sizeof request - 1), carrier);
       }},
      {"header_of_64_kib",
       [](int port, transport carrier) {
         send_and_glance(port, with_header_of(64 * 1024), carrier);
       }},
      {"header_of_1_mib",
       [](int port, transport carrier) {
         send_and_glance(port, with_header_of(1024 * 1024), carrier);
       }},
      {"body_longer_than_content_length",
       [](int port, transport carrier) {
         send_and_glance(port, "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcdefghij",
                         carrier);
       }},
      {"body_shorter_than_content_length",
       [](int port, transport carrier) {
         send_and_close(port, "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
                        carrier);
       }},
      {"negative_content_length",
       [](int port, transport carrier) {
         send_and_close(port, "POST /n HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", carrier);
       }},
  };
  return all;
}

// What only a TLS port meets: clients that never get as far as TLS, on a plain socket.
const std::vector<misbehaviour>& tls_port_misbehaviours() {
  static const std::vector<misbehaviour> all{
      {"plain_http_to_the_tls_port",
       [](int port, transport) {
         connection client(port);
         client.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
         client.receive_until("\r\n\r\n", 2s);
       }},
      // A record header announcing a ClientHello of 255 bytes, then nothing.
      {"half_a_client_hello",
       [](int port, transport) { connection(port).send(std::string("\x16\x03\x01\x00\xff", 5)); }},
      {"a_record_of_garbage",
       [](int port, transport) {
         connection client(port);
         client.send(std::string("\x16\x03\x01\x00\x08garbage!", 13));
         client.receive_until_closed(2s);
       }},
  };
  return all;
}

// Every line of the log is one whole line that the facility wrote: a timestamp, a level, and
// text without control characters (C0, DEL, or C1 in UTF-8).
void expect_only_whole_lines(const std::string& log) {
  const std::regex line_format(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (info|warning|error) [^\x00-\x1f\x7f]*)");
  std::istringstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << "not a whole line: " << line;
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
  }
  EXPECT_GT(count, 0u);
}

// An https:// listener on the kit's engine with the module's handlers, on a free port, with the
// engine's default bounds (as service-host's).
class https_service {
 public:
  https_service() : port_(test_support::pick_free_port()) {
    web::http::experimental::listener::http_listener_config config;
    config.set_ssl_context_callback([](boost::asio::ssl::context& context) {
      const std::string pair = std::string(TLS_TEST_DIR) + "/tls-test-a";
      context.use_certificate_chain_file(pair + ".pem");
      context.use_private_key_file(pair + ".key", boost::asio::ssl::context::pem);
    });
    listener_.emplace("https://127.0.0.1:" + std::to_string(port_), config);
    for (const handlers::method_row& row : handlers::method_table) {
      listener_->support(*row.method, row.handle);
    }
    engine_.open(*listener_).wait();
  }
  ~https_service() { listener_->close().wait(); }
  https_service(const https_service&) = delete;
  https_service& operator=(const https_service&) = delete;

  int port() const { return port_; }

 private:
  int port_;
  actors::log::capture log_;  // the handlers' request lines, kept off the test's output
  hello_service::listener_engine engine_;  // before the listener, so that it outlives it
  std::optional<web::http::experimental::listener::http_listener> listener_;
};

// One GET with "Connection: close", as test_support::send_request sends it, over `carrier`.
test_support::http_reply get(int port, transport carrier, const std::string& target) {
  if (carrier == transport::plain) return test_support::send_request(port, "GET", target);
  const auto client = dial(port, carrier);
  client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return test_support::parse_reply(client->receive_all());
}

class bad_clients_test : public testing::TestWithParam<transport> {};

// Over plain TCP, service-host with the module, and 10,080 bad clients; over TLS, where each bad
// client costs a handshake (and where the clients that never get as far as TLS join them), 10
// rounds: 1,360 bad clients, a few seconds under the sanitizers too.
TEST_P(bad_clients_test, service_keeps_answering_through_bad_clients) {
  const transport carrier = GetParam();
  std::optional<test_support::running_host> host;
  std::optional<https_service> https;
  if (carrier == transport::plain) {
    host.emplace();
  } else {
    https.emplace();
  }
  const int port = host ? host->port() : https->port();
  std::vector<misbehaviour> kinds = misbehaviours();
  if (carrier == transport::tls) {
    kinds.insert(kinds.end(), tls_port_misbehaviours().begin(), tls_port_misbehaviours().end());
  }
  constexpr int threads = 8;
  // 8 * 90 * 14 kinds = 10,080 bad clients; 8 * 10 * 17 kinds = 1,360.
  const int rounds_per_thread = carrier == transport::plain ? 90 : 10;
  std::atomic<int> bad_clients{0};
  std::atomic<int> good_answered{0};
  std::atomic<int> good_failed{0};

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds_per_thread; ++round) {
        for (const misbehaviour& bad : kinds) {
          try {
            bad.act(port, carrier);
          } catch (const std::runtime_error&) {
            // A refused connection counts against the good requests below, not here.
          }
          ++bad_clients;
        }
        try {
          const auto reply = get(port, carrier, "/good/" + std::to_string(t));
          ++(reply.status == 200 && reply.body == "Hello World!" ? good_answered : good_failed);
        } catch (const std::runtime_error&) {
          ++good_failed;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_GE(bad_clients.load(), carrier == transport::plain ? 10000 : 1360);
  EXPECT_EQ(good_failed.load(), 0);
  EXPECT_EQ(good_answered.load(), threads * rounds_per_thread);
  EXPECT_EQ(get(port, carrier, "/after").body, "Hello World!");
  if (host) {
    const auto status = host->stop();
    ASSERT_TRUE(status) << "the host did not stop within 2 s";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
    EXPECT_EQ(status->code, 0);
    expect_only_whole_lines(test_support::read_file(host->log_path()));
  }

  std::printf("hostile clients: %d bad clients of %zu kinds, %d good requests answered, %d failed\n",
              bad_clients.load(), kinds.size(), good_answered.load(), good_failed.load());
}

INSTANTIATE_TEST_SUITE_P(transports, bad_clients_test,
                         testing::Values(transport::plain, transport::tls),
                         [](const testing::TestParamInfo<transport>& p) {
                           return std::string(p.param == transport::tls ? "tls" : "plain");
                         });

TEST(hostile_clients_test, no_client_can_forge_or_break_a_log_line) {
  test_support::running_host host;
  const std::string forged = "2026-01-01T00:00:00.000000Z info FORGED";
  for (const std::string& target :
       {"/x\r\n" + forged, "/x\n" + forged, "/x\r" + forged, std::string("/x\0", 3) + forged,
        "/x\x1b[2K\r" + forged, "/x\xc2\x85" + forged, "/x\xe2\x80\xa8" + forged,
        std::string("/x%0d%0a2026-01-01T00:00:00.000000Z%20info%20FORGED")}) {
    try {
      send_and_glance(host.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    } catch (const std::runtime_error&) {
    }
  }
  // Percent-encoded, the attempt is served and logged as the harmless text it is.
  EXPECT_EQ(test_support::send_request(host.port(), "GET", "/last").body, "Hello World!");
  ASSERT_TRUE(host.stop());

  const std::string log = test_support::read_file(host.log_path());
  expect_only_whole_lines(log);
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find(" info Serviced a GET request for "
                     "/x%0d%0a2026-01-01T00:00:00.000000Z%20info%20FORGED\n"),
            std::string::npos)
      << log;
}

// The engine tells the operator what it refuses, in lines of its own at warning level, but a
// flood costs a few lines a second, never one per request: each line counts those left out.
TEST(hostile_clients_test, refused_requests_are_told_in_a_few_lines_with_their_count) {
  test_support::running_host host;
  // Refused for 2.5 s: lines are due at the start and after 1 s and 2 s, so what was refused in
  // the first 1.4 s is told by the end.
  std::uint64_t refused_early = 0;
  std::uint64_t bad_requests = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto elapsed = 0ms; elapsed < 2500ms;
       elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now() - began)) {
    const auto answer = test_support::exchange(host.port(), "GARBAGE\r\n\r\n", 2s);
    ASSERT_TRUE(answer && answer->rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0)
        << (answer ? *answer : "refused");
    ++bad_requests;
    if (elapsed < 1400ms) refused_early = bad_requests;
  }
  ASSERT_TRUE(host.stop());

  std::istringstream log(test_support::read_file(host.log_path()));
  std::size_t warnings = 0;
  std::uint64_t told = 0;
  const std::regex refused(R"(.* warning http: answered 400 Bad Request to 127\.0\.0\.1 and )"
                           R"(closed the connection(?: \((\d+) more like it since the last such )"
                           R"(line\))?)");
  for (std::string line; std::getline(log, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, refused)) continue;
    ++warnings;
    told += 1 + (match[1].matched ? std::stoull(match[1].str()) : 0);
  }
  EXPECT_GE(warnings, 2u);
  EXPECT_LE(warnings, 4u) << "more than one line a second";
  EXPECT_LE(told, bad_requests);
  EXPECT_GE(told, refused_early) << "of " << bad_requests << " refused";
  EXPECT_TRUE(host.request_lines().empty());
}

// The CPU time a process has used so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::istringstream stat(test_support::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::getline(stat, field, ')');  // the pid and the command, which may hold spaces
  std::vector<std::string> rest;
  while (stat >> field) rest.push_back(field);
  // utime and stime are fields 14 and 15; the state (field 3) comes first here.
  if (rest.size() < 13) return 0;
  return static_cast<double>(std::stoull(rest[11]) + std::stoull(rest[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A chunk-size line or a trailer section that never ends is refused once it passes its bound
// (a chunk-size line of 4 KiB, a trailer section of HELLO_MAX_HEADER_BYTES), and what the client
// still sends is dropped unread: 32 MiB of either costs the service a fraction of a second of
// CPU and no memory to speak of. (A chunk extension used to cost time in the square of its
// length, 19.9 s for 64 MiB, and trailers were held whole: 1.13 GB for 256 MiB.)
struct endless_case {
  const char* name;
  std::string start;  // after the request's header
  std::string unit;   // then this, again and again
  int status;
};

TEST(hostile_clients_test, an_endless_chunk_line_or_trailer_costs_little_and_is_refused) {
  test_support::running_host host;
  const pid_t pid = host.process().pid();
  const std::string header = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string field = "X-Trailer: " + std::string(16 * 1024 - 13, 't') + "\r\n";
  for (const endless_case& c :
       {endless_case{"chunk_extension", "5;", std::string(1 << 20, 'e'), 400},
        endless_case{"trailer", "5\r\nhello\r\n0\r\n", [&] {
                       std::string fields;
                       while (fields.size() < (1 << 20)) fields += field;
                       return fields;
                     }(), 431}}) {
    SCOPED_TRACE(c.name);
    const double cpu_before = cpu_seconds(pid);
    const long memory_before = test_support::resident_kib(pid);
    connection client(host.port());
    ASSERT_TRUE(client.send(header + c.start));
    long peak_growth = 0;
    // Sent until the service closes the connection; its lingering read drops the rest.
    for (int mebibytes = 0; mebibytes < 32 && client.send(c.unit); ++mebibytes) {
      peak_growth = std::max(peak_growth, test_support::resident_kib(pid) - memory_before);
    }
    const std::string answer = client.receive_until("\r\n\r\n", 10s);
    const double cpu_used = cpu_seconds(pid) - cpu_before;
    peak_growth = std::max(peak_growth, test_support::resident_kib(pid) - memory_before);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
#ifdef HELLO_SANITIZED
    EXPECT_LT(cpu_used, 1.5);
#else
    EXPECT_LT(cpu_used, 0.5);
    EXPECT_LT(peak_growth, 16 * 1024) << "KiB";
#endif
    std::printf("endless %s: %.2f s of CPU, %ld KiB more resident at most\n", c.name, cpu_used,
                peak_growth);
  }
  EXPECT_EQ(test_support::send_request(host.port(), "GET", "/after").status, 200);
}

// Clients that pipeline requests and never read their answers, more of them than the service may
// hold under a file limit of 1,024, each replaced 100 ms after the service lets it go: fresh
// clients are still served, every one within 2 s (4 under the sanitizers), and the attack costs
// the service at most one core (bench/non-readers gives nginx the same limit and clients). The
// service used to answer each attacker until its socket held some 13,000 answers, on every core,
// while fresh clients were refused at the limit.
// What an attack of clients that pipeline and never read did: the fresh clients served meanwhile,
// the server's cores from the attack's start, and the attackers' connections, replacements
// included.
struct attack_outcome {
  test_support::fresh_client_counts fresh;
  double cores = 0;
  std::uint64_t attacker_connections = 0;
};

// The sanitizers slow the service down several times: on 2 cores under AddressSanitizer, beside
// another test, 3 of 50 fresh clients were not served within 2 s.
#ifdef HELLO_SANITIZED
constexpr auto fresh_client_limit = 4s;
#else
constexpr auto fresh_client_limit = 2s;
#endif

// `attackers` clients, each to pipeline 20,000 GETs and replaced 100 ms after the server lets it
// go, against the server `server` on `port`; a fresh client every 100 ms for 5 s, from the
// attack's second second on.
attack_outcome attack_with_non_readers(int port, pid_t server, int attackers, transport carrier) {
  attack_outcome outcome;
  const auto cpu_before = test_support::cpu_time(server);
  const auto begun = std::chrono::steady_clock::now();
  test_support::non_reading_clients attack(port, attackers, 20000, 100ms, 1024, carrier);
  std::this_thread::sleep_for(1s);
  outcome.fresh = test_support::run_fresh_clients(port, 5s, 100ms, fresh_client_limit, carrier);
  const auto cpu_used = test_support::cpu_time(server) - cpu_before;
  outcome.cores = std::chrono::duration<double>(cpu_used).count() /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  outcome.attacker_connections = attack.connections_opened();
  return outcome;
}

void expect_every_fresh_client_served(const attack_outcome& outcome) {
  EXPECT_EQ(outcome.fresh.served, outcome.fresh.tried)
      << "fresh clients served within " << fresh_client_limit.count() << " s ("
      << outcome.fresh.cut_off << " cut off)";
  EXPECT_GE(outcome.fresh.tried, 45);
#ifndef HELLO_SANITIZED
  EXPECT_LE(outcome.cores, 1.0) << "cores the service used during the attack";
#endif
  std::printf("non-readers: %llu attacker connections, %d of %d fresh clients served (median "
              "%lld ms, slowest %lld ms; %d cut off), %.2f cores\n",
              static_cast<unsigned long long>(outcome.attacker_connections), outcome.fresh.served,
              outcome.fresh.tried, static_cast<long long>(outcome.fresh.median.count()),
              static_cast<long long>(outcome.fresh.slowest.count()), outcome.fresh.cut_off,
              outcome.cores);
}

bool open_file_limit_at_least(rlim_t needed) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= needed;
}

TEST(hostile_clients_test, clients_that_pipeline_and_never_read_keep_out_no_one_and_cost_one_core) {
  constexpr int attackers = 1500;
  if (!open_file_limit_at_least(attackers + 200)) GTEST_SKIP() << "the open-file limit is too low";
  test_support::running_host host("ulimit -n 1024;");
  const attack_outcome outcome =
      attack_with_non_readers(host.port(), host.process().pid(), attackers, transport::plain);
  expect_every_fresh_client_served(outcome);
  EXPECT_EQ(test_support::send_request(host.port(), "GET", "/after").status, 200);
  const auto status = host.stop(5s);
  ASSERT_TRUE(status) << "the host did not stop within 5 s";
  EXPECT_EQ(status->code, 0);
  std::printf("%zu request lines\n", host.request_lines().size());
}

// The same over TLS, where every attacker shakes hands in full before it pipelines, and each one
// displaced comes back with another handshake: a TLS server in a process of its own with 4
// workers, at a connection limit of 200 that twice as many attackers press on (as 1,500 press on
// service-host's limit under 1,024 files above). A fresh client waits its turn behind the
// attackers that came back before it: 0.6-0.7 s in the Debug build with three times as many.
TEST(hostile_clients_test, tls_clients_that_pipeline_and_never_read_keep_out_no_one) {
#ifdef HELLO_SANITIZED
  // Under AddressSanitizer, beside other test runs, 1 of 50 fresh clients waited past the
  // engine's 2 s for room and was refused, in 2 of 6 CI runs: the attackers' handshakes in this
  // instrumented process, and the server's, are too slow there to keep the limit turning evenly.
  GTEST_SKIP() << "timing-bound; runs in the normal build";
#endif
  constexpr int attackers = 400;
  if (!open_file_limit_at_least(attackers + 200)) GTEST_SKIP() << "the open-file limit is too low";
  const int port = test_support::pick_free_port();
  const std::string pair = std::string(TLS_TEST_DIR) + "/tls-test-a";
  test_support::child_process server(
      "/bin/sh", {"-c", "ulimit -n 1024; HELLO_THREADS=4 HELLO_MAX_CONNECTIONS=200 exec " +
                            std::string(HTTPS_SERVER) + " " + std::to_string(port) + " " + pair +
                            ".pem " + pair + ".key"});
  ASSERT_TRUE(test_support::wait_until_serving(port)) << server.standard_error();
  const attack_outcome outcome =
      attack_with_non_readers(port, server.pid(), attackers, transport::tls);
  expect_every_fresh_client_served(outcome);
  EXPECT_GT(outcome.attacker_connections, static_cast<std::uint64_t>(attackers))
      << "no attacker was displaced: the limit was not reached";
  EXPECT_EQ(get(port, transport::tls, "/after").status, 200);
  server.send_signal(SIGTERM);
  const auto status = server.wait_for_exit(5s);
  ASSERT_TRUE(status) << "the server did not stop within 5 s";
  EXPECT_TRUE(status->exited && status->code == 0) << server.standard_error();
}

// An upload on a non-blocking socket, sent as fast as the service takes it.
struct upload {
  std::unique_ptr<connection> client;
  std::size_t sent = 0;
  std::string answer;
};

// Sends each upload's bytes up to `until` (of `bytes`), and reads what comes back, until every
// upload is answered or nothing moves for `quiet` (the service reads no more), or `limit` passes.
void push_uploads(std::vector<upload>& uploads, const std::string& bytes, std::size_t until,
                  std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto last_moved = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - last_moved < quiet) {
    std::vector<pollfd> waiting;
    for (const upload& each : uploads) {
      const short events = static_cast<short>(POLLIN | (each.sent < until ? POLLOUT : 0));
      waiting.push_back({each.client->descriptor(), events, 0});
    }
    if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      upload& each = uploads[i];
      if ((waiting[i].revents & POLLOUT) && each.sent < until) {
        const ssize_t n = ::send(each.client->descriptor(), bytes.data() + each.sent,
                                 until - each.sent, MSG_NOSIGNAL);
        if (n > 0) {
          each.sent += static_cast<std::size_t>(n);
          last_moved = std::chrono::steady_clock::now();
        }
      }
      if (waiting[i].revents & POLLIN) {
        char buffer[4096];
        const ssize_t n = ::recv(each.client->descriptor(), buffer, sizeof buffer, 0);
        if (n > 0) {
          each.answer.append(buffer, static_cast<std::size_t>(n));
          last_moved = std::chrono::steady_clock::now();
        }
      }
    }
    std::size_t answered = 0;
    for (const upload& each : uploads) {
      if (each.answer.find("Hello World!") != std::string::npos) ++answered;
    }
    if (answered == uploads.size()) return;
  }
}

// Many large bodies at once against a budget of 32 MiB for body memory: the service holds no more
// of them than the budget, the rest wait unread in the kernel's buffers, and every one is served
// once those before it are answered and freed. (Without the budget each connection held its
// whole body, 300 MiB here.)
TEST(hostile_clients_test, many_large_bodies_at_once_stay_within_the_body_memory_budget) {
  constexpr std::size_t uploads_at_once = 300;
  constexpr std::size_t body_size = 1024 * 1024 - 1;
  constexpr long budget_kib = 32 * 1024;
  test_support::running_host host("HELLO_MAX_BODY_MEMORY_BYTES=" + std::to_string(budget_kib * 1024));
  const long resident_before = test_support::resident_kib(host.process().pid());
  const std::string bytes = "PUT /large HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'u');
  std::vector<upload> uploads(uploads_at_once);
  for (upload& each : uploads) {
    each.client = std::make_unique<connection>(host.port());
    ::fcntl(each.client->descriptor(), F_SETFL, O_NONBLOCK);
  }
  // Everything but each body's last byte, until the service takes no more.
  push_uploads(uploads, bytes, bytes.size() - 1, 1s, 20s);
  const long resident_held = test_support::resident_kib(host.process().pid());
  const auto began = std::chrono::steady_clock::now();
  push_uploads(uploads, bytes, bytes.size(), 5s, 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  std::size_t answered = 0;
  for (const upload& each : uploads) {
    if (each.answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++answered;
  }
  EXPECT_EQ(answered, uploads_at_once);
#ifndef HELLO_SANITIZED
  // The budget, and room for the connections' buffers and the allocator's own.
  EXPECT_LT(resident_held - resident_before, budget_kib + 32 * 1024);
#endif
  uploads.clear();
  const auto status = host.stop(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::printf("large bodies: %zu of 1 MiB at once, budget %ld MiB: resident %ld KiB before, "
              "%ld KiB while they waited; all %zu answered within %lld ms of their last bytes\n",
              uploads_at_once, budget_kib / 1024, resident_before, resident_held, answered,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
