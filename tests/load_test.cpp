// Sustained keep-alive load on the real host: every request answered, one log line each, and no
// memory growth per request.
#include "support/load.h"
#include "support/running_host.h"

#include "support/network.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(load_test, sixty_four_keep_alive_connections_for_ten_seconds) {
  test_support::running_host host;
  // A first second of the same load lets the library's thread pool and the allocator's arenas
  // reach their working size; growth is measured after it.
  const test_support::load_counts warm_up = test_support::load_generator(host.port(), 64, 1s).wait();
  const long resident_before = test_support::resident_kib(host.process().pid());

  const auto started = std::chrono::steady_clock::now();
  const test_support::load_counts load = test_support::load_generator(host.port(), 64, 10s).wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long resident_after = test_support::resident_kib(host.process().pid());

  const auto status = host.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(warm_up.socket_errors + load.socket_errors, 0u);
  EXPECT_EQ(warm_up.not_ok + load.not_ok, 0u);
  EXPECT_GT(load.answered, 10000u);
  EXPECT_EQ(host.request_lines().size(), warm_up.answered + load.answered);
#ifndef HELLO_SANITIZED
  // 16 MiB over hundreds of thousands of requests: a leak of even a few dozen bytes per request
  // would exceed it.
  EXPECT_LT(resident_after - resident_before, 16 * 1024);
#endif

  std::printf("load: %llu requests in %.1f s (%.0f/s) on 64 connections, %llu non-200, "
              "%llu socket errors, %zu log lines; resident %ld KiB before, %ld KiB after\n",
              static_cast<unsigned long long>(load.answered), seconds,
              static_cast<double>(load.answered) / seconds,
              static_cast<unsigned long long>(load.not_ok),
              static_cast<unsigned long long>(load.socket_errors), host.request_lines().size(),
              resident_before, resident_after);
}

// The file `name` of each thread of process `pid` (/proc/PID/task/TID/NAME).
std::vector<std::string> thread_files(int pid, const std::string& name) {
  std::vector<std::string> files;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* const listing = ::opendir(tasks.c_str());
  if (listing == nullptr) return files;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') files.push_back(tasks + "/" + entry->d_name + "/" + name);
  }
  ::closedir(listing);
  return files;
}

// CPU time (user and system, clock ticks) of each thread of process `pid`.
std::vector<long> thread_cpu_ticks(int pid) {
  std::vector<long> ticks;
  for (const std::string& path : thread_files(pid, "stat")) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    ticks.push_back(user + system);
  }
  return ticks;
}

// Workers accept their clients themselves; keep-alive clients that connect at once must still
// end up spread over the workers, or one thread serves them all while the other idles. The two
// busiest threads are the two workers then (the log's writer does less than either).
TEST(load_test, keep_alive_clients_that_connect_at_once_are_spread_over_the_workers) {
  test_support::running_host host("", {"--threads", "2"});
  const test_support::load_counts load = test_support::load_generator(host.port(), 16, 2s).wait();
  std::vector<long> ticks = thread_cpu_ticks(host.process().pid());
  ASSERT_GE(ticks.size(), 2u);
  std::sort(ticks.begin(), ticks.end(), std::greater<>());
  EXPECT_EQ(load.socket_errors + load.not_ok, 0u);
  EXPECT_GT(ticks[0], 20) << "the load kept no thread busy";
  EXPECT_GE(2 * ticks[1], ticks[0]) << "the busiest thread used " << ticks[0]
                                    << " ticks, the next " << ticks[1];
  ASSERT_TRUE(host.stop());
}

// The context switches of every thread of process `pid` so far, voluntary or not.
long context_switches(int pid) {
  long switches = 0;
  for (const std::string& path : thread_files(pid, "status")) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// Each worker waits for new clients in its own event loop; a new client wakes one of those that
// idle, not every one. Woken all, 8 workers cost some 8 context switches a client, whoever
// accepts it (they did: 8 a client, against 1 now). Clients one after another, so that every worker
// idles in between.
TEST(load_test, a_new_client_wakes_one_idle_worker_not_every_one) {
  test_support::running_host host("", {"--threads", "8"});
  ASSERT_EQ(test_support::send_request(host.port(), "GET", "/warm").status, 200);
  constexpr int clients = 300;
  const long before = context_switches(host.process().pid());
  for (int i = 0; i < clients; ++i) {
    ASSERT_EQ(test_support::send_request(host.port(), "GET", "/one").status, 200);
  }
  const long switches = context_switches(host.process().pid()) - before;
  EXPECT_LT(switches, 4 * clients) << switches << " context switches for " << clients
                                   << " clients";
  std::printf("%ld context switches for %d clients one after another, 8 workers\n", switches,
              clients);
  ASSERT_TRUE(host.stop());
}

}  // namespace

namespace {

// Idle clients are cheap to keep: an idle keep-alive connection holds no read buffer, only its
// socket and a small state, also once it has been served (up to 64 a worker that were busy in the
// last second read straight into one: a bounded cost, 256 KiB a worker, in the figure below).
// 10,000 of them (the default connection limit), each after one request, while new clients are
// served.
TEST(load_test, ten_thousand_idle_connections_cost_little_memory_also_once_served) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  constexpr std::size_t idle_count = 10'000;
  if (files.rlim_max < idle_count + 100) GTEST_SKIP() << "the open-file limit is too low";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  test_support::running_host host;
  EXPECT_EQ(test_support::send_request(host.port(), "GET", "/warm").status, 200);
  const long resident_before = test_support::resident_kib(host.process().pid());
  std::vector<std::unique_ptr<test_support::connection>> idle;
  idle.reserve(idle_count);
  // All requests at once, as a burst of clients would send them, then all the answers.
  for (std::size_t i = 0; i < idle_count; ++i) {
    idle.push_back(std::make_unique<test_support::connection>(host.port()));
    idle.back()->send("GET /then-idle HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::size_t served = 0;
  for (const auto& each : idle) {
    if (each->receive_until("Hello World!", 5s).find("Hello World!") != std::string::npos) ++served;
  }
  EXPECT_EQ(served, idle_count);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test_support::send_request(host.port(), "GET", "/after-idle").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::this_thread::sleep_for(200ms);
  const long resident_idle = test_support::resident_kib(host.process().pid());
  const double per_connection =
      static_cast<double>(resident_idle - resident_before) * 1024 / idle_count;
  idle.clear();
  std::this_thread::sleep_for(3s);
  const long resident_after = test_support::resident_kib(host.process().pid());
#ifndef HELLO_SANITIZED
  EXPECT_LT(per_connection, 2560.0);
  // Not asserted: freed connections share pages with the per-socket state that Asio keeps for
  // reuse, so how much the allocator can give back depends on how the heap was laid out.
#endif
  const auto status = host.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::printf("idle: %zu connections served once, then idle; resident %ld KiB before, %ld KiB "
              "with them (%.0f bytes each), %ld KiB 3 s after they left\n",
              idle_count, resident_before, resident_idle, per_connection, resident_after);
}

}  // namespace
