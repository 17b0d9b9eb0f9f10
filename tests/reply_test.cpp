// The request's reply as handlers see it. Built twice: linked with the host side
// (scheduler_override), as service-host is, where the executable's reply replaces the library's
// (engine/cpprest/reply_override.h); and without it, where the library's own runs. Both must
// behave alike: a second reply refused, the standard reason phrase set, a reply from another
// thread after the handler returned, a local reply with no server, and a server's faulted task
// observed rather than ending the process.
#include "cpprest/reply_override.h"
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "support/network.h"

#include <cpprest/details/http_server.h>
#include <cpprest/details/http_server_api.h>
#include <cpprest/http_listener.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
using web::http::status_codes;
using web::http::experimental::listener::http_listener;

// What a handler saw of its own reply.
struct seen_by_handler {
  std::mutex guard;
  std::string second_reply_error;
  std::string reason_after_reply;
  std::string reason_of_response_task;
  bool late_reply_done = false;
};

class reply_test : public testing::Test {
 protected:
  void SetUp() override {
    engine::use_as_library_server(engine);
    port = test_support::pick_free_port();
    listener.emplace("http://127.0.0.1:" + std::to_string(port));
    listener->support(methods::GET, [this](http_request r) { handle(std::move(r)); });
    listener->open().wait();
  }
  void TearDown() override {
    if (late.joinable()) late.join();
    listener->close().wait();
    listener.reset();
  }

  void handle(http_request r) {
    const std::string path = r.relative_uri().path();
    if (path == "/twice") {
      r.reply(status_codes::OK, "first");
      try {
        r.reply(status_codes::InternalError, "second");
      } catch (const web::http::http_exception& refused) {
        std::lock_guard lock(seen.guard);
        seen.second_reply_error = refused.what();
      }
    } else if (path == "/reason") {
      http_response response(status_codes::NotFound);
      response.set_body("none");
      r.reply(response);
      const std::string from_task = r.get_response().get().reason_phrase();
      std::lock_guard lock(seen.guard);
      seen.reason_after_reply = response.reason_phrase();
      seen.reason_of_response_task = from_task;
    } else if (path == "/later") {
      late = std::thread([this, r]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool done = r.reply(status_codes::OK, "later").is_done();
        std::lock_guard lock(seen.guard);
        seen.late_reply_done = done;
      });
    }
  }

  // Waits until `seen` satisfies `done` (the handler may record after its answer went out).
  template <typename Predicate>
  bool handler_finished(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      {
        std::lock_guard lock(seen.guard);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string ask(const std::string& path) {
    test_support::connection client(port);
    EXPECT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return client.receive_until_closed().bytes;
  }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
  std::thread late;
  seen_by_handler seen;
};

TEST_F(reply_test, a_second_reply_is_refused_and_the_first_is_sent) {
  const std::string answer = ask("/twice");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("first"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("second"), std::string::npos) << answer;
  ASSERT_TRUE(handler_finished([&] { return !seen.second_reply_error.empty(); }));
  std::lock_guard lock(seen.guard);
  EXPECT_EQ(seen.second_reply_error, "Error: trying to send multiple responses to an HTTP request");
}

TEST_F(reply_test, a_reply_without_a_reason_gets_the_standard_one) {
  const std::string answer = ask("/reason");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  ASSERT_TRUE(handler_finished([&] { return !seen.reason_of_response_task.empty(); }));
  std::lock_guard lock(seen.guard);
  EXPECT_EQ(seen.reason_after_reply, "Not Found");
  EXPECT_EQ(seen.reason_of_response_task, "Not Found");
}

TEST_F(reply_test, a_reply_from_another_thread_after_the_handler_returned_is_sent) {
  const std::string answer = ask("/later");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("later"), std::string::npos) << answer;
  if (late.joinable()) late.join();
  std::lock_guard lock(seen.guard);
  EXPECT_TRUE(seen.late_reply_done);
}

TEST(reply_without_a_server, a_local_reply_completes_at_once) {
  http_request local(methods::GET);
  EXPECT_TRUE(local.reply(status_codes::Accepted).is_done());
  const http_response given = local.get_response().get();
  EXPECT_EQ(given.status_code(), status_codes::Accepted);
  EXPECT_EQ(given.reason_phrase(), "Accepted");
}

namespace library = web::http::experimental::details;

// A server whose replies complete later, with a fault, as a connection lost meanwhile would.
class faulting_server final : public library::http_server {
 public:
  explicit faulting_server(pplx::task_completion_event<void>& sent) : sent_(sent) {}
  pplx::task<void> start() override { return pplx::task_from_result(); }
  pplx::task<void> stop() override { return pplx::task_from_result(); }
  pplx::task<void> register_listener(web::http::experimental::listener::details::http_listener_impl*) override {
    return pplx::task_from_result();
  }
  pplx::task<void> unregister_listener(web::http::experimental::listener::details::http_listener_impl*) override {
    return pplx::task_from_result();
  }
  pplx::task<void> respond(http_response) override { return pplx::create_task(sent_); }

 private:
  pplx::task_completion_event<void>& sent_;
};

// An unobserved fault ends the process (pplx raises SIGTRAP) as its last task goes.
TEST(reply_with_another_server, a_fault_of_its_task_is_observed) {
  pplx::task_completion_event<void> sent;
  library::http_server_api::register_server_api(std::make_unique<faulting_server>(sent));
  {
    http_request request = http_request::_create_request(
        std::make_unique<web::http::details::_http_server_context>());
    const pplx::task<void> replied = request.reply(status_codes::OK);
    EXPECT_FALSE(replied.is_done());
    sent.set_exception(std::runtime_error("the connection was lost"));
  }
  sent = pplx::task_completion_event<void>();
  // The observing continuation runs on the library's thread pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  library::http_server_api::unregister_server_api();
}

// The object (executable or library) that defines `address`.
const void* object_of(const void* address) {
  Dl_info where{};
  if (address == nullptr || ::dladdr(address, &where) == 0) return nullptr;
  return where.dli_fbase;
}

const void* object_of_the_process_reply() {
  return object_of(::dlsym(RTLD_DEFAULT, HELLO_LIBRARY_REPLY_SYMBOL));
}

const void* object_of_the_library() {
  return object_of(reinterpret_cast<const void*>(&web::uri::encode_uri));
}

#ifdef WITH_SCHEDULER_OVERRIDE
TEST(reply_override, the_process_replies_with_the_executables_definition) {
  EXPECT_EQ(object_of_the_process_reply(), object_of(reinterpret_cast<const void*>(&object_of)));
  EXPECT_NE(object_of_the_process_reply(), object_of_the_library());
}
#else
TEST(reply_override, without_the_host_side_the_library_replies) {
  EXPECT_EQ(object_of_the_process_reply(), object_of_the_library());
}
#endif

}  // namespace
