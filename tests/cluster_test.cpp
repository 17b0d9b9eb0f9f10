// Three hosts and nginx, each on a machine of its own: network namespaces joined by a bridge,
// nginx configured from the shipped deploy/nginx/hello-service-balancer.conf with only its
// addresses replaced. A client beside nginx sends GET, PUT, POST and DELETE through it and
// records every answer while one host is stopped and replaced, restarted, killed, cut off,
// frozen or loses packets. The traffic stays on the bridge, which only these namespaces see.
// Needs root with CAP_NET_ADMIN and CAP_SYS_ADMIN (skipped otherwise, saying which is missing).
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/network_namespace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::load_counts;
using test_support::network_namespace;
using test_support::read_file;

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* nft_program = "/usr/sbin/nft";
constexpr const char* nginx_program = "/usr/sbin/nginx";
// The range set aside for benchmarking networks: never anyone's real address.
const std::string subnet = "198.18.0.";
constexpr int host_port = 30000;
constexpr int balancer_port = 80;
constexpr int clients = 16;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool wait_until_accepting(const std::string& address, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test_support::accepts_connections(host_port, address.c_str())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A host on a machine of its own: a namespace with one interface on the balancer's bridge.
class cluster_host {
 public:
  cluster_host(const std::string& role, const std::string& address,
               const network_namespace& balancer, const std::string& bridge_port)
      : address_(address), machine_(role) {
    balancer.run({ip_program, "link", "add", bridge_port, "type", "veth", "peer", "name", "eth0",
                  "netns", machine_.name()});
    balancer.run({ip_program, "link", "set", bridge_port, "master", "br0", "up"});
    machine_.run({ip_program, "address", "add", address_ + "/24", "dev", "eth0"});
    machine_.run({ip_program, "link", "set", "eth0", "up"});
  }

  // Starts service-host with a log file of its own and waits until it accepts connections.
  void start() {
    log_paths_.push_back(test_support::temporary_path("host.log"));
    std::vector<std::string> command = machine_.command_prefix();
    for (const std::string& word : {std::string(SERVICE_HOST), std::string("--log-file"),
                                    log_paths_.back(), std::string(HELLO_SERVICE_MODULE),
                                    std::string("EndPoint1"), std::to_string(host_port)}) {
      command.push_back(word);
    }
    process_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    if (!wait_until_accepting(address_)) {
      throw std::runtime_error("the host at " + address_ + " does not serve: " +
                               process_->standard_error());
    }
  }

  child_process& process() { return *process_; }
  const network_namespace& machine() const { return machine_; }

  // Request lines in the logs of every process this host ran.
  std::size_t logged_requests() const {
    std::size_t count = 0;
    for (const std::string& path : log_paths_) count += test_support::count_in_file(path, "Serviced a ");
    return count;
  }
  std::size_t restarts() const {
    return test_support::count_in_file(log_paths_.back(), " info restarted\n");
  }

 private:
  std::string address_;
  network_namespace machine_;
  std::vector<std::string> log_paths_;
  std::optional<child_process> process_;  // after machine_: ends before its namespace goes
};

// What one fault does to the cluster, and what the client may see at worst.
struct fault_case {
  const char* name;
  const char* description;
  std::function<void(std::array<std::unique_ptr<cluster_host>, 3>&)> inflict;
  std::uint64_t most_failed;
  std::uint64_t most_over_one_second;
  bool every_answer_logged;  // false where a killed host takes its unwritten lines along
  // When set, the same load runs first without the fault, and the fault may add at most this
  // many answers over 100 ms to that run's count: a fault that should hold no request longer
  // than a normal answer takes is measured against this machine's own noise.
  std::optional<std::uint64_t> most_over_100_ms_beyond_fault_free = std::nullopt;
  // Another client of the hosts beside nginx (a second balancer, a monitor) keeps a keep-alive
  // connection to each host open, idle after one request.
  bool idle_connection_to_each_host = false;
};

void PrintTo(const fault_case& fault, std::ostream* out) { *out << fault.name; }

class cluster_test : public testing::TestWithParam<fault_case> {
 protected:
  void SetUp() override {
    if (const std::string why = test_support::why_namespaces_cannot_be_made(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    test_support::remove_namespaces_left_by_ended_runs();
    try {
      make_machines();
    } catch (const std::runtime_error& error) {
      // A container may grant the capabilities and still refuse the network (a seccomp or
      // security profile): that is a machine this test cannot run on, not a failure.
      if (test_support::is_not_permitted(error)) GTEST_SKIP() << error.what();
      throw;
    }
    // This thread (and the client threads it starts) works from the balancer's machine.
    inside_.emplace(balancer_->name());
    for (auto& host : hosts_) host->start();
    start_nginx();
  }

  void make_machines() {
    balancer_.emplace("b");
    balancer_->run({ip_program, "link", "add", "br0", "type", "bridge"});
    balancer_->run({ip_program, "address", "add", subnet + "1/24", "dev", "br0"});
    balancer_->run({ip_program, "link", "set", "br0", "up"});
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      const std::string number = std::to_string(i + 1);
      hosts_[i] = std::make_unique<cluster_host>("h" + number, subnet + "1" + number, *balancer_,
                                                 "host" + number);
    }
  }

  void TearDown() override {
    if (nginx_) {
      nginx_->send_signal(SIGTERM);
      nginx_->wait_for_exit(5s);
    }
  }

  void start_nginx() {
    const std::string folder = test_support::temporary_path("nginx");
    std::filesystem::create_directory(folder);
    std::string balancer = read_file(BALANCER_CONFIG);
    for (int i = 1; i <= 3; ++i) {
      replace_all(balancer, "127.0.0.1:3000" + std::to_string(i),
                  subnet + "1" + std::to_string(i) + ":" + std::to_string(host_port));
    }
    replace_all(balancer, "listen 80;", "listen 127.0.0.1:" + std::to_string(balancer_port) + ";");
    std::ofstream(folder + "/balancer.conf") << balancer;
    std::string main_config = read_file(NGINX_TEST_CONFIG);
    replace_all(main_config, "@PREFIX@", folder);
    std::ofstream(folder + "/nginx.conf") << main_config;
    std::vector<std::string> command = balancer_->command_prefix();
    for (const std::string& word : {std::string(nginx_program), std::string("-p"), folder,
                                    std::string("-c"), folder + "/nginx.conf"}) {
      command.push_back(word);
    }
    nginx_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    ASSERT_TRUE(test_support::wait_until_serving(balancer_port)) << read_file(folder + "/error.log");
  }

  std::size_t logged_requests() const {
    std::size_t count = 0;
    for (const auto& host : hosts_) count += host->logged_requests();
    return count;
  }

  std::optional<network_namespace> balancer_;
  std::array<std::unique_ptr<cluster_host>, 3> hosts_;
  std::optional<test_support::inside_namespace> inside_;
  std::optional<child_process> nginx_;
};

void report(const char* description, const load_counts& counts) {
  std::printf("cluster: %s: %llu answered, %llu failed, %llu over 100 ms, %llu over 1 s, "
              "p99 %.1f ms, worst %.0f ms\n",
              description, static_cast<unsigned long long>(counts.answered),
              static_cast<unsigned long long>(counts.not_ok + counts.socket_errors),
              static_cast<unsigned long long>(counts.over_100_ms),
              static_cast<unsigned long long>(counts.over_one_second),
              static_cast<double>(counts.p99.count()) / 1000,
              static_cast<double>(counts.worst.count()) / 1000);
}

using hosts = std::array<std::unique_ptr<cluster_host>, 3>;

// A keep-alive connection to each host, idle after one answered request (counted in `answered`).
std::vector<std::unique_ptr<test_support::connection>> idle_connections(std::uint64_t& answered) {
  std::vector<std::unique_ptr<test_support::connection>> idle;
  for (int i = 1; i <= 3; ++i) {
    const std::string address = subnet + "1" + std::to_string(i);
    idle.push_back(std::make_unique<test_support::connection>(host_port, address.c_str()));
    idle.back()->send("GET /monitor HTTP/1.1\r\nHost: x\r\n\r\n");
    if (idle.back()->receive_until("Hello World!").find("Hello World!") != std::string::npos) {
      ++answered;
    }
  }
  return idle;
}

// Load for 7 s with `inflict` from the first second on; an answer may take 10 s, so that a stall
// shows as a stall and not as a failure.
load_counts load_through(hosts& cluster, bool idle_connection_to_each_host,
                         const std::function<void(hosts&)>& inflict) {
  std::uint64_t answered_directly = 0;
  const auto idle = idle_connection_to_each_host
                        ? idle_connections(answered_directly)
                        : std::vector<std::unique_ptr<test_support::connection>>();
  const auto start = std::chrono::steady_clock::now();
  test_support::load_generator load(balancer_port, clients, 30s, 10s);
  std::this_thread::sleep_for(1s);
  inflict(cluster);
  std::this_thread::sleep_until(start + 7s);
  load_counts counts = load.stop();
  counts.answered += answered_directly;
  return counts;
}

TEST_P(cluster_test, every_answer_recorded_under_the_fault) {
  const fault_case& fault = GetParam();
  std::uint64_t answered_before = 0;
  std::optional<std::uint64_t> fault_free_over_100_ms;
  if (fault.most_over_100_ms_beyond_fault_free) {
    const load_counts fault_free =
        load_through(hosts_, fault.idle_connection_to_each_host, [](hosts&) {});
    report("the same load just before, no fault", fault_free);
    answered_before = fault_free.answered;
    fault_free_over_100_ms = fault_free.over_100_ms;
  }
  const load_counts counts = load_through(hosts_, fault.idle_connection_to_each_host, fault.inflict);
  report(fault.description, counts);
  EXPECT_GT(counts.answered, 1000u);
  EXPECT_LE(counts.not_ok + counts.socket_errors, fault.most_failed);
  EXPECT_LE(counts.over_one_second, fault.most_over_one_second);
  if (fault_free_over_100_ms) {
    EXPECT_LE(counts.over_100_ms, *fault_free_over_100_ms + *fault.most_over_100_ms_beyond_fault_free)
        << "answers held over 100 ms beyond the fault-free run's " << *fault_free_over_100_ms;
  }
  if (fault.every_answer_logged) {
    // The hosts run on: a line reaches its file within the log's round (20 ms), later on a
    // loaded machine, so the count is read once it stops rising towards the answers.
    const std::size_t expected = answered_before + counts.answered;
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (logged_requests() < expected && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(logged_requests(), expected);
  }
}

void stop_and_replace(hosts& cluster) {
  cluster[1]->process().send_signal(SIGTERM);
  const auto stopped = cluster[1]->process().wait_for_exit(3s);
  ASSERT_TRUE(stopped && stopped->exited && stopped->code == 0);
  std::this_thread::sleep_for(500ms);
  cluster[1]->start();
}

void wait_for_restarts(cluster_host& host, std::size_t count) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (host.restarts() < count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(host.restarts(), count);
}

// An operator's rolling restart: each host reloaded as soon as the one before is ready again,
// then all three once more 0.3 s apart.
void restart_in_turn(hosts& cluster) {
  for (auto& host : cluster) {
    host->process().send_signal(SIGHUP);
    wait_for_restarts(*host, 1);
  }
  for (auto& host : cluster) {
    host->process().send_signal(SIGHUP);
    std::this_thread::sleep_for(300ms);
  }
  for (auto& host : cluster) wait_for_restarts(*host, 2);
}

void kill_and_restart(hosts& cluster) {
  cluster[1]->process().send_signal(SIGKILL);
  cluster[1]->process().wait_for_exit(3s);
  std::this_thread::sleep_for(1s);
  cluster[1]->start();
}

// The host's machine drops `rule`'s packets for `length`.
void drop_packets(const cluster_host& host, const std::string& rule, std::chrono::seconds length) {
  host.machine().run({nft_program,
                      "add table inet fault; "
                      "add chain inet fault in { type filter hook input priority 0; }; "
                      "add chain inet fault out { type filter hook output priority 0; }; "
                      "add rule inet fault in " + rule + "; add rule inet fault out " + rule});
  std::this_thread::sleep_for(length);
  host.machine().run({nft_program, "delete table inet fault"});
}

void partition(hosts& cluster) { drop_packets(*cluster[1], "drop", 5s); }

void lose_packets(hosts& cluster) {
  drop_packets(*cluster[1], "numgen random mod 100 < 5 drop", 5s);
}

void freeze(hosts& cluster) {
  cluster[1]->process().send_signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  cluster[1]->process().send_signal(SIGCONT);
}

const fault_case faults[] = {
    {"none", "no fault", [](hosts&) {}, 0, 0, true},
    {"stop_and_replace", "SIGTERM to a host, a new one in its place 0.5 s later", stop_and_replace,
     0, 50, true},
    // A restarting host goes on accepting and serving on its listening socket and its open
    // connections while the new listener takes over, so a restart holds no request longer than
    // a normal answer takes, also with an idle keep-alive connection to the host open (another
    // client's here; nginx's own idle ones do the same), which made a draining restart last its
    // whole drain timeout: the six SIGHUPs may add only a few answers over 100 ms to what the
    // same load sees without them.
    {"rolling_restart", "rolling SIGHUP, each when the one before was ready, then 0.3 s apart",
     restart_in_turn, 0, 50, true, 5, true},
    // What the killed host had received and not answered: at most one request per client, of
    // which nginx passes on all but the POSTs.
    {"kill", "kill -9 of a host, a new one in its place 1 s later", kill_and_restart, clients, 50,
     false},
    // A request already sent to the host waits until the partition ends; the shipped connect
    // timeout sends new ones elsewhere at once.
    {"partition", "a host cut off for 5 s", partition, 0, 50, true},
    {"freeze", "a host frozen (SIGSTOP) for 3 s", freeze, 0, 50, true},
    {"packet_loss", "5% packet loss on a host for 5 s", lose_packets, 0, 50, true},
};

INSTANTIATE_TEST_SUITE_P(faults, cluster_test, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<fault_case>& each) {
                           return std::string(each.param.name);
                         });

std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Where the process may not manage the network (a container without CAP_NET_ADMIN), the cluster
// is skipped with the reason rather than failed: run here as root with the capability dropped.
TEST(cluster_setup_test, skips_where_the_network_cannot_be_managed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a test with a capability less";
  child_process run("/usr/bin/setpriv",
                    {"--inh-caps=-net_admin", "--bounding-set=-net_admin", "--", this_program(),
                     "--gtest_filter=faults/cluster_test.every_answer_recorded_under_the_fault/none"});
  const auto status = run.wait_for_exit(60s);
  ASSERT_TRUE(status) << "did not end";
  const std::string output = run.standard_output();
  EXPECT_TRUE(status->exited && status->code == 0) << output << run.standard_error();
  EXPECT_NE(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_NE(output.find("lacks CAP_NET_ADMIN"), std::string::npos) << output;
}

// The part of a run that is killed, in a child process of the test below: makes a namespace,
// starts a process in it, says both, and waits.
void leave_a_namespace() {
  const network_namespace left("k");
  std::vector<std::string> command = left.command_prefix();
  command.push_back("/bin/sleep");
  command.push_back("120");
  child_process inside(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  std::printf("namespace %s process %d\n", left.name().c_str(), static_cast<int>(inside.pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(120s);
}

constexpr const char* killed_run_variable = "HELLO_TEST_BE_THE_KILLED_RUN";

bool namespace_exists(const std::string& name) {
  return std::filesystem::exists("/run/netns/" + name);
}

// Only what a run recorded, and only once that run has ended: a namespace left by a killed run
// goes, with what runs in it; this run's own namespace, and one that nobody recorded (though
// named as the old clean-up's pattern took, after a process that no longer runs), stay.
TEST(namespace_record_test, only_namespaces_recorded_by_an_ended_run_are_removed) {
  if (const std::string why = test_support::why_namespaces_cannot_be_made(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (std::getenv(killed_run_variable)) return leave_a_namespace();
  setenv(killed_run_variable, "1", 1);
  child_process killed(this_program(),
                       {"--gtest_filter=namespace_record_test.only_namespaces_recorded_by_an_ended_run_are_removed"});
  unsetenv(killed_run_variable);
  std::string left;
  int left_process = 0;
  for (int i = 0; i < 500 && left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    const std::string said = killed.standard_output();
    const std::size_t at = said.find("namespace ");
    if (at == std::string::npos || said.find('\n', at) == std::string::npos) continue;
    std::istringstream words(said.substr(at));
    std::string word;
    words >> word >> left >> word >> left_process;
  }
  ASSERT_FALSE(left.empty()) << killed.standard_output() << killed.standard_error();
  ASSERT_TRUE(namespace_exists(left));
  killed.send_signal(SIGKILL);
  ASSERT_TRUE(killed.wait_for_exit(5s));

  const network_namespace ours("o");
  const std::string unrecorded = "hc" + std::to_string(killed.pid()) + "u";
  test_support::run_command({ip_program, "netns", "add", unrecorded});
  const std::vector<std::string> removed = test_support::remove_namespaces_left_by_ended_runs();
  const bool unrecorded_stayed = namespace_exists(unrecorded);
  test_support::run_command({ip_program, "netns", "delete", unrecorded});

  // Another test's clean-up, running beside this one, may have removed it before this call
  // did: what counts is that it is gone.
  EXPECT_FALSE(namespace_exists(left)) << "removed: " << testing::PrintToString(removed);
  EXPECT_FALSE(std::filesystem::exists("/run/hello-service-tests/netns-" + left));
  EXPECT_TRUE(namespace_exists(ours.name())) << "removed a namespace of a run that goes on";
  EXPECT_TRUE(unrecorded_stayed) << "removed a namespace that no run recorded";
  // The process in the killed run's namespace was killed (and, an orphan, reaped by init).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(left_process, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "process " << left_process << " still runs";
}

}  // namespace
