// Restarts and stops while clients keep the service busy: each call returns promptly, the old
// port closes, the new one serves, and nothing crashes.
#include "module.h"
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/running_host.h"

#include "actors/log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

std::size_t lines_saying(const std::string& path, const std::string& text) {
  const std::string log = test_support::read_file(path);
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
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
    while (lines_saying(host.log_path(), " info restarted\n") < restart && steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(lines_saying(host.log_path(), " info restarted\n"), restart);
    std::this_thread::sleep_for(200ms);
  }
  fresh.stop();
  const test_support::load_counts counts = keep_alive.stop();
  EXPECT_EQ(fresh.failed(), 0u) << "of " << fresh.answered() + fresh.failed() << " fresh connections";
  EXPECT_EQ(counts.socket_errors + counts.not_ok, 0u);
  EXPECT_GT(fresh.answered(), 100u);
  std::printf("five sighups: %llu requests on fresh connections, %llu failed; %llu keep-alive, "
              "%llu failed\n",
              static_cast<unsigned long long>(fresh.answered()),
              static_cast<unsigned long long>(fresh.failed()),
              static_cast<unsigned long long>(counts.answered),
              static_cast<unsigned long long>(counts.socket_errors + counts.not_ok));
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

// A file limit of 1,024 that the host cannot raise, and 64 threads, whose event loops hold some
// 200 descriptors: the connection limit must leave room for them, or accepting runs out of
// descriptors before the limit is reached and new clients wait behind the failing accepts.
TEST(lifecycle_under_load_test, idle_connections_under_a_low_file_limit_do_not_lock_out_new_clients) {
  test_support::running_host host("ulimit -n 1024;", {"--threads", "64"});
  std::vector<std::unique_ptr<test_support::connection>> idle;
  for (int i = 0; i < 1500; ++i) {
    idle.push_back(std::make_unique<test_support::connection>(host.port()));
    if (i % 2 == 1) idle.back()->send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  int slow = 0;
  for (int i = 0; i < 60; ++i) {
    const auto started = steady_clock::now();
    EXPECT_EQ(test_support::send_request(host.port(), "GET", "/new").body, "Hello World!");
    if (steady_clock::now() - started > 1s) ++slow;
  }
  EXPECT_EQ(slow, 0) << "new clients that waited over a second";
  const auto status = host.stop(3s);
  ASSERT_TRUE(status) << "no exit within 3 s with 1,500 clients connected";
  EXPECT_EQ(status->code, 0);
}

}  // namespace
