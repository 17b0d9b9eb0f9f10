// A process that ends, or unloads the module, while the listener is open, clients are connected
// and requests are in flight must finish promptly and cleanly.
#include "support/child_process.h"
#include "support/load.h"
#include "support/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

struct exit_case {
  const char* mode;
  bool under_load;
};

class exit_test : public testing::TestWithParam<exit_case> {};

// Unloading runs the module's static destruction, which closes the open listener: the drain
// answers what arrives and gives the clients still connected up to its deadline (1 s).
TEST_P(exit_test, finishes_within_the_drain_deadline_without_a_crash) {
  const int port = test_support::pick_free_port();
  constexpr int wait_ms = 300;
  test_support::child_process probe(
      EXIT_PROBE, {HELLO_SERVICE_MODULE, std::to_string(port), GetParam().mode, std::to_string(wait_ms)});
  ASSERT_TRUE(test_support::wait_until_serving(port));
  const auto serving = std::chrono::steady_clock::now();
  std::optional<test_support::load_generator> load;
  if (GetParam().under_load) load.emplace(port, 16, 5s);

  const auto status = probe.wait_for_exit(5s);
  const auto took = std::chrono::steady_clock::now() - serving;
  ASSERT_TRUE(status) << "still running after 5 s";
  EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
  EXPECT_EQ(status->code, 0) << probe.standard_error();
  EXPECT_EQ(probe.standard_output(),
            std::string(GetParam().mode) == "unload" ? "port closed\nending\n" : "ending\n");
  EXPECT_LT(took, std::chrono::milliseconds(wait_ms) + 1s + 1s);
  if (load) {
    EXPECT_GT(load->stop().answered, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ways_to_end, exit_test,
                         testing::Values(exit_case{"exit", false}, exit_case{"unload", false},
                                         exit_case{"exit", true}, exit_case{"unload", true}),
                         [](const testing::TestParamInfo<exit_case>& p) {
                           return std::string(p.param.mode) +
                                  (p.param.under_load ? "_under_load" : "_idle");
                         });

}  // namespace
