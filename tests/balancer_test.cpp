// Three hosts behind nginx, configured from the shipped deploy/nginx/hello-service-balancer.conf
// as shipped, its hosts and listen address replaced by loopback ports picked here and nothing
// else: every request (GET, PUT, POST and DELETE in turn) answered 200 through the balancer, also
// while one host is stopped and replaced, and through an operator's rolling restarts.
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/running_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::read_file;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

class balancer_test : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(nginx_program)) GTEST_SKIP() << "no " << nginx_program;
    for (auto& host : hosts) host = std::make_unique<test_support::running_host>();
    const std::string prefix = test_support::temporary_path("nginx");
    std::filesystem::create_directory(prefix);
    std::string balancer = read_file(BALANCER_CONFIG);
    for (int i = 0; i < 3; ++i) {
      replace_all(balancer, "127.0.0.1:3000" + std::to_string(i + 1),
                  "127.0.0.1:" + std::to_string(hosts[static_cast<std::size_t>(i)]->port()));
    }
    port = test_support::pick_free_port();
    replace_all(balancer, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    std::ofstream(prefix + "/balancer.conf") << balancer;
    std::string main_config = read_file(NGINX_TEST_CONFIG);
    replace_all(main_config, "@PREFIX@", prefix);
    std::ofstream(prefix + "/nginx.conf") << main_config;
    nginx.emplace(nginx_program, std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf"});
    ASSERT_TRUE(test_support::wait_until_serving(port)) << read_file(prefix + "/error.log");
  }

  void TearDown() override {
    if (nginx) {
      nginx->send_signal(SIGTERM);
      nginx->wait_for_exit(5s);
    }
  }

  static constexpr const char* nginx_program = "/usr/sbin/nginx";
  std::array<std::unique_ptr<test_support::running_host>, 3> hosts;
  std::optional<child_process> nginx;
  int port = 0;
};

void expect_every_request_answered(const test_support::load_counts& counts) {
  EXPECT_GT(counts.answered, 1000u);
  EXPECT_EQ(counts.not_ok, 0u) << "answers other than 200";
  EXPECT_EQ(counts.socket_errors, 0u) << "lost requests";
}

TEST_F(balancer_test, one_host_and_three_behind_the_balancer) {
  const test_support::load_counts one = test_support::load_generator(hosts[0]->port(), 32, 3s).wait();
  const test_support::load_counts three = test_support::load_generator(port, 32, 3s).wait();
  expect_every_request_answered(one);
  expect_every_request_answered(three);
  std::printf("balancer: one host %.0f requests/s, three behind nginx %.0f requests/s "
              "(32 keep-alive connections, 3 s each)\n",
              static_cast<double>(one.answered) / 3, static_cast<double>(three.answered) / 3);
}

// SIGTERM to one host, and a new host started in its place on the same port.
TEST_F(balancer_test, a_host_stopped_and_replaced_under_load_loses_no_request) {
  test_support::load_generator load(port, 32, 60s);
  std::this_thread::sleep_for(1s);
  const int replaced_port = hosts[1]->port();
  const auto stopped = hosts[1]->stop(3s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0);
  std::this_thread::sleep_for(500ms);
  hosts[1] = std::make_unique<test_support::running_host>("", std::vector<std::string>{}, replaced_port);
  // Past the balancer's fail_timeout, so that the new host is back in the upstream.
  std::this_thread::sleep_for(3s);
  const test_support::load_counts counts = load.stop();
  expect_every_request_answered(counts);
  EXPECT_FALSE(hosts[1]->request_lines().empty()) << "the new host was given no request";
  std::printf("balancer: SIGTERM to one host and a new one in its place, %llu requests, %llu lost\n",
              static_cast<unsigned long long>(counts.answered),
              static_cast<unsigned long long>(counts.not_ok + counts.socket_errors));
}

std::size_t restarts_of(const test_support::running_host& host) {
  return test_support::count_in_file(host.log_path(), " info restarted\n");
}

// An operator's rolling restart: each host reloaded as soon as the one before is ready again,
// then all three once more only 0.3 s apart.
TEST_F(balancer_test, rolling_restarts_lose_no_request) {
  test_support::load_generator load(port, 32, 60s);
  std::this_thread::sleep_for(1s);
  for (auto& host : hosts) {
    host->process().send_signal(SIGHUP);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (restarts_of(*host) < 1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(restarts_of(*host), 1u);
  }
  for (auto& host : hosts) {
    host->process().send_signal(SIGHUP);
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1s);
  const test_support::load_counts counts = load.stop();
  expect_every_request_answered(counts);
  for (auto& host : hosts) EXPECT_EQ(restarts_of(*host), 2u);
  std::printf("balancer: rolling restarts (each when the one before was ready, then 0.3 s apart), "
              "%llu requests, %llu lost\n",
              static_cast<unsigned long long>(counts.answered),
              static_cast<unsigned long long>(counts.not_ok + counts.socket_errors));
}

}  // namespace
