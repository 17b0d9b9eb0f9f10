// The library's requests made again from ones let go before (engine/cpprest/request_pool.h),
// through the engine with one worker, so that every request comes from the same thread's pool:
// each request a handler sees is as the library makes a new one, whatever the handler before
// did to its own, and a request a handler keeps is never reused under it.
#include "cpprest/request_pool.h"
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "support/network.h"

#include <cpprest/http_listener.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using web::http::http_request;
using web::http::methods;
using web::http::status_codes;
using web::http::experimental::listener::http_listener;

class request_pool_test : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HELLO_THREADS", "1", 1);
    engine::use_as_library_server(engine);
    port = test_support::pick_free_port();
    listener.emplace("http://127.0.0.1:" + std::to_string(port));
    listener->support(methods::POST, [this](http_request r) { handle(std::move(r)); });
    listener->open().wait();
  }
  void TearDown() override {
    listener->close().wait();
    listener.reset();
    unsetenv("HELLO_THREADS");
  }

  // Answers with what the request showed before the handler touched it, then changes all it
  // can of it, as a careless handler might.
  void handle(http_request r) {
    // A kept request's body is read later, by the test.
    const bool keep = r.relative_uri().path() == "/keep";
    std::string seen = "added=" + std::to_string(r.headers().has("X-Added")) +
                       " base=" + r.absolute_uri().to_string() +
                       " answered=" + std::to_string(r.get_response().is_done()) +
                       " version=" + std::to_string(r.http_version().minor) +
                       " headers=" + std::to_string(r.headers().size()) +
                       " body=" + (keep ? "(later)" : r.extract_string(true).get());
    r.headers().add("X-Added", "1");
    r._set_base_uri(web::uri("http://elsewhere.example/"));
    r.set_response_stream(concurrency::streams::ostream());
    if (keep) {
      std::lock_guard lock(guard);
      kept.push_back(r);
    }
    r.reply(status_codes::OK, seen + " reused=" +
                                  std::to_string(engine::requests_reused_on_this_thread() > 0) +
                                  ";");
  }

  static std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Mine: " + body +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
  std::mutex guard;
  std::vector<http_request> kept;
};

TEST_F(request_pool_test, a_reused_request_shows_nothing_of_the_one_before) {
  test_support::connection client(port);
  std::string last;
  for (int i = 0; i < 20; ++i) {
    const std::string body = "request-" + std::to_string(i);
    ASSERT_TRUE(client.send(post("/probe", body)));
    last = client.receive_until(";");
    EXPECT_NE(last.find("added=0 base=/probe answered=0 version=1 headers=3 body=" + body + " "),
              std::string::npos)
        << last;
  }
  EXPECT_NE(last.find("reused=1;"), std::string::npos) << "no request was reused: " << last;
}

TEST_F(request_pool_test, a_request_a_handler_keeps_is_not_reused) {
  test_support::connection client(port);
  for (int i = 0; i < 10; ++i) {
    const std::string body = "kept-" + std::to_string(i);
    ASSERT_TRUE(client.send(post("/keep", body) + post("/probe", "other-" + std::to_string(i))));
    const std::string answers = client.receive_until("other-" + std::to_string(i));
    ASSERT_NE(answers.find("body=(later) "), std::string::npos) << answers;
  }
  std::lock_guard lock(guard);
  ASSERT_EQ(kept.size(), 10u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string body = "kept-" + std::to_string(i);
    EXPECT_EQ(kept[i].relative_uri().path(), "/keep");
    EXPECT_EQ(kept[i].headers()["X-Mine"], body);
    EXPECT_EQ(kept[i].extract_string(true).get(), body);
    EXPECT_TRUE(kept[i].get_response().is_done());
    EXPECT_THROW(kept[i].reply(status_codes::OK), web::http::http_exception);
  }
}

}  // namespace
