// The test helpers' own promises that other suites rely on: the open-file limit the tests run
// at, a failed client socket reported by its real cause, and no temporary folder left behind.
#include "support/child_process.h"
#include "support/network.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A listening socket on a free loopback port, closed when destroyed.
class loopback_listener {
 public:
  loopback_listener() : port_(test_support::pick_free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
    }
  }
  ~loopback_listener() { ::close(fd_); }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;
  int port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

// Fills this process's descriptor table under a low soft limit, and gives both back when it goes.
class full_descriptor_table {
 public:
  full_descriptor_table() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~full_descriptor_table() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  full_descriptor_table(const full_descriptor_table&) = delete;
  full_descriptor_table& operator=(const full_descriptor_table&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Debian's login shells start at a soft limit of 1,024 (CI too); the suites need more, and raise
// it to the hard limit themselves, as service-host does.
TEST(test_support_test, the_tests_run_at_the_hard_open_file_limit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
}

TEST(test_support_test, a_connection_nobody_accepts_is_reported_as_refused) {
  const int port = test_support::pick_free_port();
  try {
    test_support::connection client(port);
    FAIL() << "connected to a port nobody listens on";
  } catch (const test_support::connect_error& error) {
    EXPECT_TRUE(contains(error.what(), "refused")) << error.what();
  }
  EXPECT_FALSE(test_support::accepts_connections(port));
  EXPECT_FALSE(test_support::exchange(port, "GET / HTTP/1.1\r\n\r\n").has_value());
}

// Out of descriptors, a client socket cannot even be made: that is the test's own shortage, and
// every helper says so, rather than report a server that refused or did not answer.
TEST(test_support_test, an_exhausted_descriptor_table_is_named_and_never_reported_as_refused) {
  const loopback_listener listener;
  ASSERT_TRUE(test_support::accepts_connections(listener.port()));
  const full_descriptor_table full;
  try {
    test_support::connection client(listener.port());
    ADD_FAILURE() << "a socket was had with the table full";
  } catch (const test_support::socket_error& error) {
    EXPECT_TRUE(contains(error.what(), "EMFILE")) << error.what();
    EXPECT_TRUE(contains(error.what(), "Too many open files")) << error.what();
    EXPECT_FALSE(contains(error.what(), "refused")) << error.what();
  }
  EXPECT_THROW(test_support::accepts_connections(listener.port()), test_support::socket_error);
  EXPECT_THROW(test_support::exchange(listener.port(), "GET / HTTP/1.1\r\n\r\n"),
               test_support::socket_error);
  EXPECT_THROW(test_support::send_request(listener.port(), "GET", "/"),
               test_support::socket_error);
}

constexpr const char* killed_run_variable = "HELLO_TEST_BE_THE_KILLED_RUN";

// The part of a run that is killed, in a child process of the test below: makes a file in its
// temporary folder, says where, and waits.
void leave_a_temporary_folder() {
  std::ofstream(test_support::temporary_path("left")) << "made by a run that is killed\n";
  std::printf("folder %s\n", test_support::temporary_folder().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// A run killed before it could remove its folder leaves it; the next run removes it, and neither
// a folder of a run that goes on (this one) nor one without a record.
TEST(temporary_folder_test, only_folders_of_ended_runs_are_removed) {
  if (std::getenv(killed_run_variable)) return leave_a_temporary_folder();
  ::setenv(killed_run_variable, "1", 1);
  test_support::child_process killed(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=temporary_folder_test.only_folders_of_ended_runs_are_removed"});
  ::unsetenv(killed_run_variable);
  std::string left;
  for (int i = 0; i < 1000 && left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string said = killed.standard_output();
    const std::size_t at = said.find("folder ");
    const std::size_t end = said.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) left = said.substr(at + 7, end - at - 7);
  }
  ASSERT_FALSE(left.empty()) << killed.standard_output() << killed.standard_error();
  // Checked while that run goes on: once it is killed, any test process that starts beside this
  // one may clean its folder up first.
  ASSERT_TRUE(std::filesystem::exists(left)) << "the folder of a run that goes on is gone";
  killed.send_signal(SIGKILL);
  ASSERT_TRUE(killed.wait_for_exit(std::chrono::seconds(5)));

  std::string unrecorded =
      (std::filesystem::temp_directory_path() / "hello_service_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(unrecorded.data()), nullptr);
  const std::vector<std::string> removed = test_support::remove_temporary_folders_left_by_ended_runs();
  const bool unrecorded_stayed = std::filesystem::exists(unrecorded);
  std::filesystem::remove(unrecorded);

  // Another test process's clean-up, beside this one, may have begun removing it first (having
  // taken its owner record, it is no longer this call's to find): what counts is that it is gone,
  // by either, within moments.
  for (int i = 0; i < 200 && std::filesystem::exists(left); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(left)) << "removed: " << testing::PrintToString(removed);
  EXPECT_TRUE(std::filesystem::exists(test_support::temporary_folder()))
      << "removed the folder of a run that goes on";
  EXPECT_TRUE(unrecorded_stayed) << "removed a folder that no run recorded";
}

}  // namespace
