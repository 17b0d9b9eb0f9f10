// A process that ends, or unloads the module, while the listener is open and clients are
// connected must finish promptly and cleanly.
#include "support/child_process.h"
#include "support/network.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class exit_test : public testing::TestWithParam<const char*> {};

TEST_P(exit_test, finishes_within_a_second_without_a_crash) {
  const int port = test_support::pick_free_port();
  test_support::child_process probe(EXIT_PROBE, {HELLO_SERVICE_MODULE, std::to_string(port),
                                                 GetParam()});
  // The probe starts the module and makes a request before it ends; that takes a few ms.
  const auto started = std::chrono::steady_clock::now();
  const auto status = probe.wait_for_exit(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << "still running after 5 s";
  EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
  EXPECT_EQ(status->code, 0) << probe.standard_error();
  EXPECT_EQ(probe.standard_output(), "ending\n");
  EXPECT_LT(took, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(ways_to_end, exit_test, testing::Values("exit", "unload"));

}  // namespace
