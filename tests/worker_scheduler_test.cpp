// The workers' schedulers of their own for cpprestsdk's tasks. Built twice: linked with the
// host side (scheduler_override), as service-host is, where each worker thread finds a scheduler
// of its own and the library's own calls find it too; and without it, as under a host that does
// not provide one, where the engine serves on the library's process-wide scheduler as before.
// Either way, tasks a handler starts run on the library's thread pool, off the worker.
#include "cpprest/worker_scheduler.h"
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "support/network.h"

#include <cpprest/http_listener.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using web::http::http_request;
using web::http::methods;
using web::http::status_codes;
using web::http::experimental::listener::http_listener;

// What a handler saw of the scheduler its thread's tasks default to.
struct seen_on_worker {
  std::mutex guard;
  std::map<std::thread::id, std::set<pplx::scheduler_interface*>> schedulers;
  std::set<bool> task_ran_elsewhere;
};

class worker_scheduler_test : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HELLO_THREADS", "2", 1);
    engine::use_as_library_server(engine);
    port = test_support::pick_free_port();
    listener.emplace("http://127.0.0.1:" + std::to_string(port));
    listener->support(methods::GET, [this](http_request r) {
      pplx::scheduler_interface* const own = pplx::task_options().get_scheduler().get();
      const std::thread::id worker = std::this_thread::get_id();
      const bool elsewhere =
          pplx::create_task([] { return std::this_thread::get_id(); }).get() != worker;
      {
        std::lock_guard lock(seen.guard);
        seen.schedulers[worker].insert(own);
        seen.task_ran_elsewhere.insert(elsewhere);
      }
      r.reply(status_codes::OK, "seen");
    });
    listener->open().wait();
  }
  void TearDown() override {
    listener->close().wait();
    listener.reset();
    unsetenv("HELLO_THREADS");
  }

  // Requests on connections held open at once, which the workers share between them (a worker
  // hands on what it accepts beyond its share of the open connections), until both answered.
  void ask_both_workers() {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::unique_ptr<test_support::connection>> open;
      for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<test_support::connection>(port));
        ASSERT_TRUE(open.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      for (const auto& each : open) {
        ASSERT_NE(each->receive_until("seen", std::chrono::seconds(5)).find("seen"),
                  std::string::npos);
      }
      std::lock_guard lock(seen.guard);
      if (seen.schedulers.size() == 2 && round >= 2) return;
    }
    FAIL() << "the requests reached " << seen.schedulers.size() << " worker(s), not 2";
  }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
  seen_on_worker seen;
};

#ifdef WITH_SCHEDULER_OVERRIDE

TEST_F(worker_scheduler_test, each_worker_has_a_scheduler_of_its_own_that_the_library_finds) {
  EXPECT_TRUE(engine::worker_schedulers_available());
  ask_both_workers();
  pplx::scheduler_interface* const process_wide = pplx::task_options().get_scheduler().get();
  std::set<pplx::scheduler_interface*> all;
  for (const auto& [worker, schedulers] : seen.schedulers) {
    ASSERT_EQ(schedulers.size(), 1u) << "a worker's scheduler changed between requests";
    EXPECT_NE(*schedulers.begin(), process_wide);
    all.insert(*schedulers.begin());
  }
  EXPECT_EQ(all.size(), 2u) << "two workers share a scheduler";
  EXPECT_EQ(seen.task_ran_elsewhere, std::set<bool>{true});
}

#else

TEST_F(worker_scheduler_test, without_the_hosts_schedulers_workers_use_the_process_wide_one) {
  EXPECT_FALSE(engine::worker_schedulers_available());
  ask_both_workers();
  pplx::scheduler_interface* const process_wide = pplx::task_options().get_scheduler().get();
  for (const auto& [worker, schedulers] : seen.schedulers) {
    EXPECT_EQ(schedulers, std::set<pplx::scheduler_interface*>{process_wide});
  }
  EXPECT_EQ(seen.task_ran_elsewhere, std::set<bool>{true});
}

#endif

}  // namespace
