// Restarts and stops while clients keep the service busy: each call returns promptly, the old
// port closes, the new one serves, and nothing crashes.
#include "module.h"
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/running_host.h"

#include "actors/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

std::vector<std::wstring> endpoint(int port) { return {L"EndPoint1", std::to_wstring(port)}; }

// Clients that connect and leave at once, as fast as they can: the connections most likely to
// arrive while the listener is closing.
class connection_churn {
 public:
  explicit connection_churn(int port) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, port] {
        while (!stopping_) test_support::accepts_connections(port);
      });
    }
  }
  ~connection_churn() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// Waits until the load has had `count` answers (for up to 10 s), so that requests are in
// flight when the test goes on, however fast this machine serves.
void wait_for_answers(const test_support::load_generator& load, std::uint64_t count = 10) {
  const auto deadline = steady_clock::now() + 10s;
  while (load.counts().answered < count && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

// A close may wait for the drain deadline (half a second here) and its margin; the rest is
// starting and stopping threads, which on a small machine under this load takes its time (1.6 s
// in all seen on 2 cores). The sanitizers slow everything down several times, ThreadSanitizer
// most (2.2 s seen on 2 cores).
#if defined(HELLO_THREAD_SANITIZED)
constexpr auto call_bound = 8s;
#elif defined(HELLO_SANITIZED)
constexpr auto call_bound = 4s;
#else
constexpr auto call_bound = 2s;
#endif

template <typename Call>
steady_clock::duration time_of(Call call) {
  const auto started = steady_clock::now();
  call();
  return steady_clock::now() - started;
}

TEST(lifecycle_under_load_test, restart_and_stop_return_promptly) {
  const actors::log::capture quiet;  // the request lines are not what this test looks at
  // A close waits for the drain deadline at most: half a second here.
  setenv("HELLO_DRAIN_TIMEOUT_MS", "500", 1);
  host::service_module module(HELLO_SERVICE_MODULE);
  int port = test_support::pick_free_port();
  ASSERT_TRUE(module.initialize(endpoint(port)));
  steady_clock::duration slowest{};

  for (int restart = 0; restart < 10; ++restart) {
    test_support::load_generator load(port, 32, 10s);
    const connection_churn churn(port);
    wait_for_answers(load);
    const int next = test_support::pick_free_port();
    bool started = false;
    slowest = std::max(slowest, time_of([&] { started = module.initialize(endpoint(next)); }));
    ASSERT_TRUE(started) << "restart " << restart;
    EXPECT_FALSE(test_support::accepts_connections(port)) << "restart " << restart;
    EXPECT_EQ(test_support::send_request(next, "GET", "/next").body, "Hello World!");
    EXPECT_GT(load.stop().answered, 0u);
    port = next;
  }

  test_support::load_generator load(port, 32, 10s);
  const connection_churn churn(port);
  wait_for_answers(load);
  bool stopped = false;
  slowest = std::max(slowest, time_of([&] { stopped = module.shutdown(); }));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(test_support::accepts_connections(port));
  EXPECT_LT(slowest, call_bound);
  std::printf("lifecycle: 10 restarts and a stop under load, slowest call %.1f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
  unsetenv("HELLO_DRAIN_TIMEOUT_MS");
}

// Clients that open a connection for each request, as many balancers and scripts do; a refused,
// reset or wrong answer is a failure.
class fresh_connection_clients {
 public:
  fresh_connection_clients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back([this, port, i] {
        static const char* const methods[] = {"GET", "PUT", "POST", "DELETE"};
        for (std::size_t n = static_cast<std::size_t>(i); !stopping_; ++n) {
          try {
            const test_support::http_reply reply =
                test_support::send_request(port, methods[n % 4], "/fresh", n % 4 == 2 ? "b" : "");
            (reply.status == 200 && reply.body == "Hello World!" ? answered_ : failed_)++;
          } catch (const std::exception&) {
            ++failed_;
          }
        }
      });
    }
  }
  ~fresh_connection_clients() { stop(); }
  fresh_connection_clients(const fresh_connection_clients&) = delete;
  fresh_connection_clients& operator=(const fresh_connection_clients&) = delete;

  void stop() {
    stopping_ = true;
    for (std::thread& each : clients_) {
      if (each.joinable()) each.join();
    }
  }
  std::uint64_t answered() const { return answered_; }
  std::uint64_t failed() const { return failed_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::vector<std::thread> clients_;
};

using test_support::count_in_file;

// One line of figures for clients of both kinds.
void print_clients(const char* what, const fresh_connection_clients& fresh,
                   const test_support::load_counts& keep_alive) {
  std::printf("%s: %llu requests on fresh connections, %llu failed; %llu keep-alive, %llu failed\n",
              what, static_cast<unsigned long long>(fresh.answered()),
              static_cast<unsigned long long>(fresh.failed()),
              static_cast<unsigned long long>(keep_alive.answered),
              static_cast<unsigned long long>(keep_alive.socket_errors + keep_alive.not_ok));
}

// A restart in place keeps the listening socket open from the old listener to the new one:
// clients that connect meanwhile wait in the kernel's queue and are answered, none is refused.
TEST(lifecycle_under_load_test, five_sighups_under_load_refuse_no_client) {
  test_support::running_host host;
  test_support::load_generator keep_alive(host.port(), 8, 60s);
  fresh_connection_clients fresh(host.port(), 8);
  wait_for_answers(keep_alive);
  for (std::size_t restart = 1; restart <= 5; ++restart) {
    host.process().send_signal(SIGHUP);
    const auto limit = steady_clock::now() + 10s;
    while (count_in_file(host.log_path(), " info restarted\n") < restart && steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count_in_file(host.log_path(), " info restarted\n"), restart);
    std::this_thread::sleep_for(200ms);
  }
  fresh.stop();
  const test_support::load_counts counts = keep_alive.stop();
  EXPECT_EQ(fresh.failed(), 0u) << "of " << fresh.answered() + fresh.failed() << " fresh connections";
  EXPECT_EQ(counts.socket_errors + counts.not_ok, 0u);
  EXPECT_GT(fresh.answered(), 100u);
  // Every answered request logged exactly once across the restarts: no line lost at a handover.
  const auto stopped = host.stop(3s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(host.request_lines().size(), fresh.answered() + counts.answered);
  print_clients("five sighups", fresh, counts);
}

// ---- Sockets handed over as systemd does (socket activation). ------------------------------

// A listening socket on address:port, as a socket unit's ListenStream= makes one; -1 when it
// cannot be had.
int listening_socket(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (v6) {
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &where.sin6_addr);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
  } else {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
  }
  if (bound != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host started as systemd starts a socket-activated service: `socket` is its descriptor 3,
// LISTEN_PID its own process id, LISTEN_FDS 1.
std::unique_ptr<test_support::child_process> socket_activated_host(int socket,
                                                                   const std::string& log_path,
                                                                   int port) {
  return std::make_unique<test_support::child_process>(
      "/bin/sh",
      std::vector<std::string>{
          "-c", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=test.socket exec \"$0\" \"$@\"",
          SERVICE_HOST, "--log-file", log_path, HELLO_SERVICE_MODULE, "EndPoint1",
          std::to_string(port)},
      -1, socket);
}

bool wait_for_lines(const std::string& path, const std::string& text, std::size_t count) {
  const auto limit = steady_clock::now() + 10s;
  while (count_in_file(path, text) < count && steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  return count_in_file(path, text) >= count;
}

TEST(lifecycle_under_load_test, a_handed_over_socket_on_127_0_0_1_is_served_and_nothing_else_bound) {
  const int port = test_support::pick_free_port();
  const int socket = listening_socket("127.0.0.1", port);
  ASSERT_GE(socket, 0);
  const std::string log = test_support::temporary_path("activated.log");
  const auto host = socket_activated_host(socket, log, port);
  ASSERT_TRUE(wait_for_lines(log, " info started\n", 1)) << test_support::read_file(log);
  EXPECT_EQ(test_support::send_request(port, "GET", "/handed").body, "Hello World!");
  EXPECT_FALSE(test_support::accepts_connections(port, "127.0.0.2")) << "bound every interface";
  EXPECT_EQ(count_in_file(log, " info listening socket handed over (test.socket) on 127.0.0.1:" +
                                  std::to_string(port) + ": the module's port, served there\n"),
            1u)
      << test_support::read_file(log);
  host->send_signal(SIGTERM);
  const auto status = host->wait_for_exit(3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The socket stays with whoever handed it over: clients still connect, and wait.
  EXPECT_TRUE(test_support::accepts_connections(port));
  ::close(socket);
}

TEST(lifecycle_under_load_test, a_handed_over_ipv6_loopback_socket_is_served) {
  const int port = test_support::pick_free_port();
  const int socket = listening_socket("::1", port);
  if (socket < 0) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string log = test_support::temporary_path("activated6.log");
  const auto host = socket_activated_host(socket, log, port);
  ASSERT_TRUE(wait_for_lines(log, " info started\n", 1)) << test_support::read_file(log);
  const std::string answer =
      test_support::exchange(port, "GET /v6 HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
                             5s, "::1")
          .value_or("");
  EXPECT_NE(answer.find("Hello World!"), std::string::npos) << answer;
  EXPECT_FALSE(test_support::accepts_connections(port)) << "bound IPv4 too";
  host->send_signal(SIGTERM);
  EXPECT_TRUE(host->wait_for_exit(3s));
  ::close(socket);
}

// A handed-over socket on another port than the module's (a socket unit whose ListenStream= was
// not moved with the module's port) would take clients in and never answer them: the start
// fails, exit 2, naming the socket.
TEST(lifecycle_under_load_test, a_handed_over_socket_the_module_does_not_serve_fails_the_start) {
  const int port = test_support::pick_free_port();
  const int other_port = test_support::pick_free_port();
  const int socket = listening_socket("127.0.0.1", other_port);
  ASSERT_GE(socket, 0);
  const std::string log = test_support::temporary_path("unserved.log");
  const auto host = socket_activated_host(socket, log, port);
  const auto status = host->wait_for_exit(5s);
  ASSERT_TRUE(status) << "still running: " << test_support::read_file(log);
  EXPECT_EQ(status->code, 2);
  const std::string error = host->standard_error();
  EXPECT_NE(error.find("service-host: the listening socket handed over (test.socket) on 127.0.0.1:" +
                       std::to_string(other_port) +
                       " is not served, and clients there would wait unanswered: the module "
                       "listens on port " +
                       std::to_string(port) + " (from EndPoint1)"),
            std::string::npos)
      << error;
  EXPECT_EQ(count_in_file(log, " error the listening socket handed over (test.socket)"), 1u)
      << test_support::read_file(log);
  EXPECT_EQ(count_in_file(log, " info started\n"), 0u);
  ::close(socket);
}

// A stop with the socket unit stopped first (systemd closes its copy, then stops the service):
// the clients the kernel queued meanwhile are taken in and answered with "Connection: close",
// and later ones are refused, so none is left in the queue to be reset when the process ends.
TEST(lifecycle_under_load_test, a_stop_after_the_socket_unit_closed_its_copy_loses_no_request) {
  const int port = test_support::pick_free_port();
  const int socket = listening_socket("127.0.0.1", port);
  ASSERT_GE(socket, 0);
  const std::string log = test_support::temporary_path("last-holder.log");
  const auto host = socket_activated_host(socket, log, port);
  ASSERT_TRUE(wait_for_lines(log, " info started\n", 1));
  ::close(socket);  // the host's copies are the socket's last ones now
  test_support::load_generator load(port, 16, 60s);
  wait_for_answers(load, 1000);
  host->send_signal(SIGTERM);
  const auto status = host->wait_for_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::this_thread::sleep_for(200ms);  // the clients reconnect, and are refused
  const test_support::load_counts counts = load.stop();
  EXPECT_GT(counts.not_connected, 0u) << "no client was refused after the stop";
  EXPECT_EQ(counts.socket_errors - counts.not_connected + counts.not_ok, 0u)
      << "requests sent and not answered; answered " << counts.answered;
  EXPECT_FALSE(test_support::accepts_connections(port));
}

// With the socket held outside the process (by systemd), even a new process refuses no one:
// five SIGHUPs, then SIGTERM and a new process on the same socket, under load.
TEST(lifecycle_under_load_test, restarts_and_a_new_process_on_a_handed_over_socket_refuse_no_client) {
  const int port = test_support::pick_free_port();
  const int socket = listening_socket("127.0.0.1", port);
  ASSERT_GE(socket, 0);
  const std::string first_log = test_support::temporary_path("first.log");
  std::unique_ptr<test_support::child_process> host = socket_activated_host(socket, first_log, port);
  ASSERT_TRUE(wait_for_lines(first_log, " info started\n", 1));
  test_support::load_generator keep_alive(port, 8, 60s);
  fresh_connection_clients fresh(port, 8);
  wait_for_answers(keep_alive);
  for (std::size_t restart = 1; restart <= 5; ++restart) {
    host->send_signal(SIGHUP);
    ASSERT_TRUE(wait_for_lines(first_log, " info restarted\n", restart));
    std::this_thread::sleep_for(200ms);
  }
  host->send_signal(SIGTERM);
  ASSERT_TRUE(host->wait_for_exit(5s));
  const std::string second_log = test_support::temporary_path("second.log");
  host = socket_activated_host(socket, second_log, port);
  ASSERT_TRUE(wait_for_lines(second_log, " info started\n", 1));
  std::this_thread::sleep_for(500ms);
  fresh.stop();
  const test_support::load_counts counts = keep_alive.stop();
  EXPECT_EQ(fresh.failed(), 0u) << "of " << fresh.answered() + fresh.failed();
  EXPECT_EQ(counts.socket_errors + counts.not_ok, 0u);
  EXPECT_GT(count_in_file(second_log, " info Serviced a "), 0u) << "the new process served";
  print_clients("handed-over socket, five sighups and a new process", fresh, counts);
  host->send_signal(SIGTERM);
  host->wait_for_exit(5s);
  ::close(socket);
}

// How long a client that connects just as a restart begins waits for its answer: median and
// worst of 50 restarts in place (SIGHUP), and of 50 new processes on a handed-over socket.
double median_ms(std::vector<double> waits) {
  std::sort(waits.begin(), waits.end());
  return waits[waits.size() / 2];
}

TEST(lifecycle_under_load_test, the_restart_window_is_short) {
  constexpr std::size_t rounds = 50;
  const auto timed_request = [](int port) {
    const auto begun = steady_clock::now();
    EXPECT_EQ(test_support::send_request(port, "GET", "/window").status, 200);
    return std::chrono::duration<double, std::milli>(steady_clock::now() - begun).count();
  };
  std::vector<double> sighup_waits;
  {
    test_support::running_host host;
    for (std::size_t restart = 1; restart <= rounds; ++restart) {
      host.process().send_signal(SIGHUP);
      sighup_waits.push_back(timed_request(host.port()));
      ASSERT_TRUE(wait_for_lines(host.log_path(), " info restarted\n", restart));
    }
  }
  std::vector<double> process_waits;
  const int port = test_support::pick_free_port();
  const int socket = listening_socket("127.0.0.1", port);
  ASSERT_GE(socket, 0);
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string log = test_support::temporary_path("window.log");
    {
      const auto host = socket_activated_host(socket, log, port);
      ASSERT_TRUE(wait_for_lines(log, " info started\n", 1));
      host->send_signal(SIGTERM);
      ASSERT_TRUE(host->wait_for_exit(5s));
    }
    // No process accepts now: the client waits in the queue for the next one.
    auto next = std::async(std::launch::async, [&] { return socket_activated_host(socket, log + ".next", port); });
    process_waits.push_back(timed_request(port));
    const auto successor = next.get();
    successor->send_signal(SIGTERM);
    ASSERT_TRUE(successor->wait_for_exit(5s));
  }
  ::close(socket);
  const double sighup_worst = *std::max_element(sighup_waits.begin(), sighup_waits.end());
  const double process_worst = *std::max_element(process_waits.begin(), process_waits.end());
  EXPECT_LT(sighup_worst, 2000.0);
  EXPECT_LT(process_worst, 5000.0);
  std::printf("restart window: SIGHUP median %.1f ms, worst %.1f ms; new process on a handed-over "
              "socket median %.1f ms, worst %.1f ms (%zu rounds each)\n",
              median_ms(sighup_waits), sighup_worst, median_ms(process_waits), process_worst,
              rounds);
}

// A restart in place drains nothing: with idle keep-alive connections open (a balancer's pool),
// which kept a draining restart from taking in new clients for its whole drain timeout (2 s
// here), a client that connects while the host restarts is answered at once, and the idle
// connections stay open, served by the new listener.
TEST(lifecycle_under_load_test, a_restart_with_idle_keep_alive_connections_holds_no_request) {
  test_support::running_host host("HELLO_DRAIN_TIMEOUT_MS=2000");
  std::vector<std::unique_ptr<test_support::connection>> idle;
  const auto served_on = [](test_support::connection& on) {
    return on.send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n") &&
           on.receive_until("Hello World!", 3s).find("Hello World!") != std::string::npos;
  };
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<test_support::connection>(host.port()));
    ASSERT_TRUE(served_on(*idle.back()));
  }
  std::vector<double> waits;
  for (std::size_t restart = 1; restart <= 5; ++restart) {
    host.process().send_signal(SIGHUP);
    // Fresh clients from the signal on, until the restart is over and 100 ms more.
    std::optional<steady_clock::time_point> restarted;
    for (const auto limit = steady_clock::now() + 10s; steady_clock::now() < limit;) {
      const auto begun = steady_clock::now();
      EXPECT_EQ(test_support::send_request(host.port(), "GET", "/fresh").status, 200);
      waits.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - begun).count());
      if (!restarted && count_in_file(host.log_path(), " info restarted\n") >= restart) {
        restarted = steady_clock::now();
      }
      if (restarted && steady_clock::now() - *restarted > 100ms) break;
    }
    ASSERT_TRUE(restarted) << "restart " << restart;
  }
  for (const auto& each : idle) EXPECT_TRUE(served_on(*each)) << "an idle connection was closed";
  const double worst = *std::max_element(waits.begin(), waits.end());
  EXPECT_LT(worst, 500.0) << "a client waited for the drain";
  std::printf("restarts with idle keep-alive connections: %zu fresh requests, median %.1f ms, "
              "worst %.1f ms\n",
              waits.size(), median_ms(waits), worst);
}

TEST(lifecycle_under_load_test, sigterm_under_load_exits_0_and_logs_every_answered_request) {
  test_support::running_host host;
  test_support::load_generator load(host.port(), 64, 20s);
  const connection_churn churn(host.port());
  wait_for_answers(load, 1001);

  const auto stopping = steady_clock::now();
  const auto status = host.stop(2s);
  const auto took = steady_clock::now() - stopping;
  const test_support::load_counts counts = load.stop();
  ASSERT_TRUE(status) << "no exit within 2 s";
  EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(took, 2s);
  EXPECT_GT(counts.answered, 1000u);
  // Every answer has its line; a request handled while its client was cut off has one too.
  EXPECT_GE(host.request_lines().size(), counts.answered);
  std::printf("sigterm under load: exit after %.1f ms, %llu answered, %zu lines\n",
              std::chrono::duration<double, std::milli>(took).count(),
              static_cast<unsigned long long>(counts.answered), host.request_lines().size());
}

// A client that connects again as soon as it is accepted (tests/refilling_accept.cpp) keeps the
// listening socket's queue from ever running empty: the stop takes in the clients queued when it
// began and closes the socket, where it accepted for as long as the client went on.
TEST(lifecycle_under_load_test, sigterm_with_a_client_that_keeps_connecting_exits_promptly) {
  const std::string refilling = test_support::temporary_path("refilling");
  test_support::running_host host("LD_PRELOAD='" REFILLING_ACCEPT "' HELLO_TEST_REFILL_WHILE='" +
                                  refilling +
                                  "' ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"");
  ASSERT_TRUE(std::ofstream(refilling).good()) << refilling;
  for (int i = 0; i < 8; ++i) test_support::accepts_connections(host.port());  // the first ones
  const auto stopping = steady_clock::now();
  const auto status = host.stop(std::chrono::duration_cast<std::chrono::milliseconds>(call_bound));
  const auto took = steady_clock::now() - stopping;
  ASSERT_TRUE(status) << "no exit within " << call_bound.count() << " s: still accepting?";
  EXPECT_EQ(status->code, 0);
  std::printf("sigterm with a client that keeps connecting: exit after %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

// The host's count of what it has accepted, of what it has not settled yet (accepted, neither
// taken in as a connection nor closed) and of its failed accepts, from its metrics endpoint.
struct accepted_clients {
  double accepted = 0;
  double unsettled = 0;
  double failed_accepts = 0;
};

accepted_clients accepted_by(int metrics_port) {
  const test_support::http_reply reply = test_support::send_request(metrics_port, "GET", "/metrics");
  accepted_clients seen;
  double open = 0;
  double closed = 0;
  std::istringstream lines(reply.body);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    const std::string name = line.substr(0, space);
    const double value = std::stod(line.substr(space + 1));
    if (name == "hello_service_http_connections_accepted_total") seen.accepted = value;
    if (name == "hello_service_http_connections") open = value;
    if (name.rfind("hello_service_http_connections_closed_total{", 0) == 0) closed += value;
    if (name.rfind("hello_service_http_accept_failures_total{", 0) == 0) seen.failed_accepts += value;
  }
  seen.unsettled = seen.accepted - open - closed;
  return seen;
}

// A file limit of 1,024 that the host cannot raise, and 64 threads, whose event loops hold some
// 200 descriptors: the connection limit must leave room for them, or accepting runs out of
// descriptors before the limit is reached and new clients wait behind the failing accepts.
// The 1,500 idle clients arrive at once, far beyond the limit: each beyond it is taken in by
// displacing an older idle one, which a worker does only once that one has idled a while. New
// clients are measured once the host has settled every one of them, since until then a new
// client queues behind them in the kernel's backlog like any other (on two cores under the
// sanitizers that takes over a second).
TEST(lifecycle_under_load_test, idle_connections_under_a_low_file_limit_do_not_lock_out_new_clients) {
  const int metrics_port = test_support::pick_free_port();
  test_support::running_host host(
      "ulimit -n 1024;", {"--threads", "64", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(test_support::wait_until_serving(metrics_port));
  const double probes = accepted_by(metrics_port).accepted;  // the waits until it served
  std::vector<std::unique_ptr<test_support::connection>> idle;
  for (int i = 0; i < 1500; ++i) {
    idle.push_back(std::make_unique<test_support::connection>(host.port()));
    if (i % 2 == 1) idle.back()->send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto flooded = steady_clock::now();
  accepted_clients seen = accepted_by(metrics_port);
  for (const auto until = steady_clock::now() + 10s;
       (seen.accepted < probes + 1500 || seen.unsettled > 0) && steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    seen = accepted_by(metrics_port);
  }
  ASSERT_GE(seen.accepted, probes + 1500)
      << "the idle clients were not all accepted within 10 s; " << seen.failed_accepts
      << " accepts failed (out of descriptors: the connection limit leaves them too few?)";
  ASSERT_EQ(seen.unsettled, 0) << "accepted clients still waiting for room after 10 s";
  const auto settled = steady_clock::now() - flooded;

  int slow = 0;
  steady_clock::duration slowest{};
  std::string failed;
  for (int i = 0; i < 60; ++i) {
    const auto started = steady_clock::now();
    test_support::connection client(host.port());
    client.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = client.receive_all();
    const auto took = steady_clock::now() - started;
    slowest = std::max(slowest, took);
    if (took > 1s) ++slow;
    if (reply.find("Hello World!") == std::string::npos || took > 1s) {
      failed += "\nclient " + std::to_string(i) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                " ms: \"" + reply.substr(0, reply.find('\r')) + "\"";
    }
  }
  EXPECT_EQ(slow, 0) << "new clients that waited over a second";
  EXPECT_EQ(failed, "") << "new clients not answered at once";
  const auto status = host.stop(3s);
  ASSERT_TRUE(status) << "no exit within 3 s with 1,500 clients connected";
  EXPECT_EQ(status->code, 0);
  std::printf("low file limit: 1,500 idle clients settled in %.0f ms; 60 new clients, the slowest "
              "answered in %.1f ms\n",
              std::chrono::duration<double, std::milli>(settled).count(),
              std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace
