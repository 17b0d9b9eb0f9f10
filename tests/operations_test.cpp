// The host as a system service runs it: readiness and state reported to systemd through
// NOTIFY_SOCKET, and the log file reopened on SIGUSR1 after logrotate moved it.
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"
#include "support/running_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::read_file;

// A datagram socket standing in for systemd's notification socket.
class notification_socket {
 public:
  notification_socket() : path_(test_support::temporary_path("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~notification_socket() { ::close(fd_); }
  notification_socket(const notification_socket&) = delete;
  notification_socket& operator=(const notification_socket&) = delete;

  const std::string& path() const { return path_; }

  // The next message, or "" when none comes within `limit`.
  std::string next(std::chrono::milliseconds limit = 5s) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

child_process start_host(const std::vector<std::string>& environment,
                         const std::vector<std::string>& host_words) {
  std::vector<std::string> words = environment;
  words.push_back(SERVICE_HOST);
  words.insert(words.end(), host_words.begin(), host_words.end());
  return child_process("/usr/bin/env", words);
}

TEST(operations_test, tells_systemd_ready_reloading_and_stopping_in_order) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  child_process host = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                  {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  const std::string status =
      "STATUS=serving on a socket of its own (no socket unit: a restart refuses clients), module "
      "arguments \"EndPoint1\" \"" +
      std::to_string(port) + "\"";
  EXPECT_EQ(manager.next(), "READY=1\n" + status);
  EXPECT_TRUE(test_support::accepts_connections(port)) << "ready only once it serves";
  host.send_signal(SIGHUP);
  EXPECT_EQ(manager.next(), "RELOADING=1");
  EXPECT_EQ(manager.next(), "READY=1\n" + status);
  host.send_signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
  const auto exit = host.wait_for_exit(3s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(manager.next(200ms), "");
}

// Under load the status adds the requests a second and the connections open, once a second;
// once the clients have gone it says again only what it said before.
TEST(operations_test, the_status_shows_requests_a_second_and_open_connections_while_busy) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  child_process host = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                  {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  const std::string status =
      "STATUS=serving on a socket of its own (no socket unit: a restart refuses clients), module "
      "arguments \"EndPoint1\" \"" + std::to_string(port) + "\"";
  ASSERT_EQ(manager.next(), "READY=1\n" + status);
  std::string busy;
  {
    test_support::load_generator load(port, 4, 20s);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((busy.find(" requests/s, 4 connections open") == std::string::npos ||
            busy.find("; 0 requests/s") != std::string::npos) &&
           std::chrono::steady_clock::now() < limit) {
      const std::string message = manager.next(1500ms);
      if (!message.empty()) busy = message;
    }
    EXPECT_GT(load.stop().answered, 0u);
  }
  // "STATUS=serving on ...; 1234 requests/s, 4 connections open"
  ASSERT_EQ(busy.rfind(status + "; ", 0), 0u) << busy;
  const std::string figures = busy.substr(status.size() + 2);
  const std::size_t rate_end = figures.find(" requests/s, 4 connections open");
  ASSERT_NE(rate_end, std::string::npos) << busy;
  EXPECT_GT(std::stoull(figures.substr(0, rate_end)), 0u) << busy;
  std::string idle;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (idle != status && std::chrono::steady_clock::now() < limit) {
    const std::string message = manager.next(1500ms);
    if (!message.empty()) idle = message;
  }
  EXPECT_EQ(idle, status);
  host.send_signal(SIGTERM);
  EXPECT_TRUE(host.wait_for_exit(3s));
}

// A listening socket on 127.0.0.1:port, as a socket unit makes one.
int listening_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status says which socket the host serves, so that `systemctl status` shows a service that
// runs without its socket unit (where a restart refuses clients); the log warns of that too.
TEST(operations_test, the_status_names_the_socket_unit_and_a_host_without_one_warns) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  const std::string arguments = "module arguments \"EndPoint1\" \"" + std::to_string(port) + "\"";
  const std::string warning = " warning no listening socket handed over by systemd: ";
  const std::string log = test_support::temporary_path("own-socket.log");
  {
    child_process host = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                    {"--log-file", log, HELLO_SERVICE_MODULE, "EndPoint1",
                                     std::to_string(port)});
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving on a socket of its own (no socket unit: a "
                              "restart refuses clients), " + arguments);
    host.send_signal(SIGTERM);
    ASSERT_TRUE(host.wait_for_exit(3s));
    EXPECT_EQ(test_support::count_in_file(log, warning), 1u) << read_file(log);
    manager.next();  // STOPPING=1
  }
  const int socket = listening_socket(port);
  ASSERT_GE(socket, 0);
  const std::string activated_log = test_support::temporary_path("socket-unit.log");
  child_process host("/bin/sh",
                     {"-c", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=test.socket exec \"$0\" \"$@\"",
                      "/usr/bin/env", "NOTIFY_SOCKET=" + manager.path(), SERVICE_HOST, "--log-file",
                      activated_log, HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)},
                     -1, socket);
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving on test.socket, " + arguments);
  host.send_signal(SIGTERM);
  EXPECT_TRUE(host.wait_for_exit(3s));
  EXPECT_EQ(test_support::count_in_file(activated_log, warning), 0u) << read_file(activated_log);
  EXPECT_EQ(test_support::count_in_file(activated_log, " info stopped\n"), 1u);
  ::close(socket);
}

// A service manager restarts a failed service at once; a start that failed for a cause that may
// pass (here a port another process holds) exits only 2 s later, saying so in its status, so that
// the retries come no faster than that. It never says ready.
TEST(operations_test, a_failed_start_never_says_ready_and_exits_2_s_later) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  child_process first(SERVICE_HOST, {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  const auto started = std::chrono::steady_clock::now();
  child_process second = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                    {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  const std::string status = manager.next();
  EXPECT_EQ(status.rfind("STATUS=not started, exits in 2 s to be started again: the module did "
                         "not start (OnInitialize returned false): cannot listen on port " +
                             std::to_string(port),
                         0),
            0u)
      << status;
  const auto exit = second.wait_for_exit(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(manager.next(200ms), "");
}

// A stop during that wait ends it at once; a bad setup (exit 2) is not waited for at all.
TEST(operations_test, a_stop_or_a_bad_setup_does_not_wait) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  child_process first(SERVICE_HOST, {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  child_process waiting = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                     {HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_NE(manager.next().find("exits in 2 s"), std::string::npos);
  const auto stopping = std::chrono::steady_clock::now();
  waiting.send_signal(SIGTERM);
  const auto stopped = waiting.wait_for_exit(5s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);

  const auto started = std::chrono::steady_clock::now();
  child_process bad_port = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                      {HELLO_SERVICE_MODULE, "EndPoint1", "99999"});
  const auto exit = bad_port.wait_for_exit(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(manager.next(200ms), "");
}

// --listen on two addresses where the second cannot be had (192.0.2.1 is no address of this
// machine): the start fails, to be retried, and while the host waits those 2 s the first
// address queues no client that nobody will answer: its socket is closed, so clients are refused.
TEST(operations_test, a_failed_listen_address_leaves_no_socket_of_the_others_open) {
  const notification_socket manager;
  const int port = test_support::pick_free_port();
  const std::string number = std::to_string(port);
  child_process host = start_host({"NOTIFY_SOCKET=" + manager.path()},
                                  {"--listen", "127.0.0.1:" + number, "--listen",
                                   "192.0.2.1:" + number, HELLO_SERVICE_MODULE, "EndPoint1",
                                   number});
  const std::string status = manager.next();
  ASSERT_EQ(status.rfind("STATUS=not started, exits in 2 s to be started again: cannot listen on "
                         "192.0.2.1:" + number + ": ",
                         0),
            0u)
      << status;
  EXPECT_FALSE(test_support::accepts_connections(port));
  const auto exit = host.wait_for_exit(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
}

// Standard error a pipe that is never read (a stuck journal, a stalled "| tee"): the service keeps
// answering, the status says how many log lines were lost, and SIGTERM still stops it in time.
TEST(operations_test, a_log_pipe_nobody_reads_neither_stops_the_service_nor_its_stop) {
  const notification_socket manager;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int port = test_support::pick_free_port();
  child_process host("/usr/bin/env",
                     {"NOTIFY_SOCKET=" + manager.path(), SERVICE_HOST, HELLO_SERVICE_MODULE,
                      "EndPoint1", std::to_string(port)},
                     ends[1]);
  ::close(ends[1]);
  ASSERT_EQ(manager.next().rfind("READY=1", 0), 0u);
  test_support::load_generator load(port, 16, 60s);
  // The pipe and the log's queue hold some 50,000 lines; then the log stalls and the status says
  // how many lines were lost, checked each second.
  std::string status;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (status.find(" log lines lost") == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    const std::string message = manager.next(500ms);
    if (!message.empty()) status = message;
  }
  ASSERT_NE(status.find(" log lines lost"), std::string::npos) << status;
  const std::uint64_t answered_when_stalled = load.counts().answered;
  std::this_thread::sleep_for(1s);
  const test_support::load_counts counts = load.stop();
  EXPECT_GT(counts.answered - answered_when_stalled, 100u) << "still answering";
  EXPECT_EQ(counts.not_ok + counts.socket_errors, 0u);
  const auto stopping = std::chrono::steady_clock::now();
  host.send_signal(SIGTERM);
  const auto exit = host.wait_for_exit(5s);
  ASSERT_TRUE(exit) << "still running 5 s after SIGTERM";
  const auto stop_time = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopping);
#ifdef HELLO_SANITIZED
  EXPECT_LT(stop_time, 4s) << "the drain deadline and a second, slowed by the sanitizers";
#else
  EXPECT_LT(stop_time, 2s) << "the drain deadline and a second";
#endif
  EXPECT_EQ(exit->code, 0);
  std::printf("log pipe never read: %llu requests answered, status \"%s\", exit %lld ms "
              "after SIGTERM\n",
              static_cast<unsigned long long>(counts.answered), status.c_str(),
              static_cast<long long>(stop_time.count()));
  ::close(ends[0]);
}

std::size_t request_lines_in(const std::string& path) {
  std::istringstream log(read_file(path));
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" info Serviced a ") != std::string::npos) ++count;
  }
  return count;
}

// logrotate's way: move the file, then SIGUSR1; the host goes on in a new file at the old path.
TEST(operations_test, sigusr1_reopens_the_log_and_loses_no_line_under_load) {
  const std::string path = test_support::temporary_path("service.log");
  const int port = test_support::pick_free_port();
  child_process host(SERVICE_HOST,
                     {"--log-file", path, HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  test_support::load_generator load(port, 16, 10s);
  std::this_thread::sleep_for(500ms);
  std::filesystem::rename(path, path + ".1");
  host.send_signal(SIGUSR1);
  std::this_thread::sleep_for(500ms);
  const test_support::load_counts counts = load.stop();
  host.send_signal(SIGTERM);
  const auto exit = host.wait_for_exit(3s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  const std::size_t before = request_lines_in(path + ".1");
  const std::size_t after = request_lines_in(path);
  EXPECT_GT(before, 0u);
  EXPECT_GT(after, 0u);
  EXPECT_EQ(counts.socket_errors + counts.not_ok, 0u);
  EXPECT_EQ(before + after, counts.answered);
  EXPECT_NE(read_file(path).find(" info log file reopened\n"), std::string::npos);
  std::printf("log rotation: %zu lines before, %zu after, %llu requests answered\n", before,
              after, static_cast<unsigned long long>(counts.answered));
}

// A stop under load: every request line the host writes comes before its last line, "stopped",
// whichever thread posted it (an operator reads "stopped" as the end of the file).
TEST(operations_test, stopped_is_the_last_line_after_a_stop_under_load) {
  for (int round = 0; round < 5; ++round) {
    const std::string path = test_support::temporary_path("service.log");
    const int port = test_support::pick_free_port();
    child_process host(SERVICE_HOST,
                       {"--log-file", path, HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
    ASSERT_TRUE(test_support::wait_until_serving(port));
    test_support::load_generator load(port, 16, 10s);
    std::this_thread::sleep_for(200ms);
    host.send_signal(SIGTERM);
    const auto exit = host.wait_for_exit(3s);
    load.stop();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    const std::string text = read_file(path);
    const std::string last = " info stopped\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last)
        << "round " << round << ", the file ends with: " << text.substr(text.rfind('\n', text.size() - 2) + 1);
  }
}

TEST(operations_test, a_failed_reopen_keeps_the_old_file_and_the_service) {
  const std::string folder = test_support::temporary_path("logs");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/service.log";
  const int port = test_support::pick_free_port();
  child_process host(SERVICE_HOST,
                     {"--log-file", path, HELLO_SERVICE_MODULE, "EndPoint1", std::to_string(port)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  std::filesystem::rename(folder, folder + ".gone");  // the path can no longer be opened
  host.send_signal(SIGUSR1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test_support::send_request(port, "GET", "/still").body, "Hello World!");
  host.send_signal(SIGTERM);
  const auto exit = host.wait_for_exit(3s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  const std::string old_file = read_file(folder + ".gone/service.log");
  std::size_t errors = 0;
  for (std::size_t at = old_file.find(" error cannot reopen the log file: ");
       at != std::string::npos; at = old_file.find(" error cannot reopen", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << old_file;
  EXPECT_NE(old_file.find(" info Serviced a GET request for /still\n"), std::string::npos);
}

}  // namespace

namespace {

// The host's standard error as systemd gives it: JOURNAL_STREAM names the stream's device and
// inode. A file stands in for the journal's stream here.
struct journal_stand_in {
  explicit journal_stand_in(bool stream_matches)
      : path(test_support::temporary_path("journal")),
        fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    struct stat file {};
    ::fstat(fd, &file);
    variable = "JOURNAL_STREAM=" + std::to_string(file.st_dev) + ":" +
               std::to_string(stream_matches ? file.st_ino : file.st_ino + 1);
  }
  ~journal_stand_in() { ::close(fd); }
  journal_stand_in(const journal_stand_in&) = delete;
  journal_stand_in& operator=(const journal_stand_in&) = delete;

  std::string path;
  int fd;
  std::string variable;
};

std::string standard_error_with_journal_stream(bool stream_matches) {
  const journal_stand_in journal(stream_matches);
  const int port = test_support::pick_free_port();
  {
    child_process host("/usr/bin/env",
                       {journal.variable, SERVICE_HOST, HELLO_SERVICE_MODULE, "EndPoint1",
                        std::to_string(port)},
                       journal.fd);
    EXPECT_TRUE(test_support::wait_until_serving(port));
    EXPECT_EQ(test_support::send_request(port, "GET", "/journal").status, 200);
    host.send_signal(SIGTERM);
    EXPECT_TRUE(host.wait_for_exit(3s));
  }
  return read_file(journal.path);
}

TEST(operations_test, lines_for_the_journal_carry_the_priority_and_no_time) {
  const std::string lines = standard_error_with_journal_stream(true);
  EXPECT_EQ(lines.rfind("<6>info starting module ", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n<6>info Serviced a GET request for /journal\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\n<6>info stopped\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Z info "), std::string::npos) << "no timestamps: " << lines;
}

// The units log to a file; why a start failed must still reach the journal as an error, so that
// `journalctl -p err` and `systemctl status` show it.
TEST(operations_test, a_failed_start_reaches_the_journal_as_an_error) {
  const journal_stand_in journal(true);
  const test_support::running_host taken;  // the port's first holder
  const std::string log = test_support::temporary_path("service.log");
  child_process host("/usr/bin/env",
                     {journal.variable, SERVICE_HOST, "--log-file", log, HELLO_SERVICE_MODULE,
                      "EndPoint1", std::to_string(taken.port())},
                     journal.fd);
  const auto exit = host.wait_for_exit(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  const std::string reason = "the module did not start (OnInitialize returned false): cannot listen "
                             "on port " + std::to_string(taken.port()) +
                             " on every interface: Address already in use\n";
  EXPECT_NE(read_file(journal.path).find("<3>service-host: " + reason), std::string::npos)
      << read_file(journal.path);
  EXPECT_NE(read_file(log).find(" error " + reason), std::string::npos) << read_file(log);
}

TEST(operations_test, another_stream_keeps_the_timestamped_lines) {
  const std::string lines = standard_error_with_journal_stream(false);
  EXPECT_EQ(lines.find("<6>"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Z info Serviced a GET request for /journal\n"), std::string::npos)
      << lines;
}

}  // namespace
