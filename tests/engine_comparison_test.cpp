// The engine against cpprestsdk's own server: the same listeners, the same requests, the same
// answers where the stock server's are sound (dispatch by path and method, the library's 404,
// 405 and OPTIONS answers, bodies reaching the handler). Then what only the engine does: replies
// given later from another thread, bodies still being produced, and HEAD without body bytes.
#include "engine/library_binding.h"
#include "engine/server.h"
#include "support/network.h"

#include <cpprest/http_listener.h>
#include <cpprest/producerconsumerstream.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using web::http::http_request;
using web::http::methods;
using web::http::status_codes;
using web::http::experimental::listener::http_listener;

std::string address(int port, const std::string& path = "") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Listeners at "/" and "/sub" on one port, at "/only" on another.
struct listeners {
  listeners(int port, int other_port)
      : root(address(port)), sub(address(port, "/sub")), only(address(other_port, "/only")) {
    root.support(methods::GET, [](http_request r) {
      r.reply(status_codes::OK, "path=" + r.relative_uri().to_string() +
                                    " uri=" + r.request_uri().to_string());
    });
    root.support(methods::POST, [](http_request r) {
      r.reply(status_codes::OK, "body=" + r.extract_string(true).get());
    });
    root.support(methods::PUT, [](http_request r) {
      web::http::http_response response(status_codes::Created);
      response.headers().add("X-Test", "put");
      r.reply(response);
    });
    sub.support(methods::GET,
                [](http_request r) { r.reply(status_codes::OK, "sub " + r.relative_uri().to_string()); });
    only.support(methods::GET, [](http_request r) { r.reply(status_codes::OK, "only"); });
    for (http_listener* each : {&root, &sub, &only}) each->open().wait();
  }
  ~listeners() {
    for (http_listener* each : {&root, &sub, &only}) each->close().wait();
  }
  http_listener root, sub, only;
};

struct request_case {
  const char* name;
  bool other_port;
  std::string request;  // without the Host and Connection lines, added for each
};

const std::vector<request_case> requests{
    {"root", false, "GET / HTTP/1.1\r\n"},
    {"path_and_query", false, "GET /a/b?c=d HTTP/1.1\r\n"},
    {"sub_listener", false, "GET /sub HTTP/1.1\r\n"},
    {"below_sub_listener", false, "GET /sub/x/y?z=1 HTTP/1.1\r\n"},
    {"prefix_that_is_not_a_segment", false, "GET /subx HTTP/1.1\r\n"},
    {"encoded_segment", false, "GET /s%75b/x HTTP/1.1\r\n"},
    {"body_by_length", false, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
    {"chunked_body", false,
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
    {"empty_body", false, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
    {"handler_headers", false, "PUT /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
    {"method_not_supported", false, "DELETE / HTTP/1.1\r\n"},
    {"unknown_method", false, "PATCH / HTTP/1.1\r\n"},
    {"options", false, "OPTIONS / HTTP/1.1\r\n"},
    {"bad_escape", false, "GET /%zz HTTP/1.1\r\n"},
    {"no_listener_for_path", true, "GET /other HTTP/1.1\r\n"},
    {"below_only_listener", true, "GET /only/x HTTP/1.1\r\n"},
};

// Host and Connection go right after the request line, before any other header.
std::string complete(const std::string& request) {
  const std::size_t line_end = request.find("\r\n") + 2;
  std::string rest = request.substr(line_end);
  if (rest.empty()) rest = "\r\n";
  return request.substr(0, line_end) + "Host: x\r\nConnection: close\r\n" + rest;
}

std::vector<test_support::http_reply> ask_all(int port, int other_port) {
  std::vector<test_support::http_reply> replies;
  for (const request_case& c : requests) {
    const auto raw = test_support::exchange(c.other_port ? other_port : port, complete(c.request));
    replies.push_back(raw ? test_support::parse_reply(*raw) : test_support::http_reply{});
  }
  return replies;
}

std::string header(const test_support::http_reply& reply, const std::string& name) {
  const auto found = reply.headers.find(name);
  return found == reply.headers.end() ? "(none)" : found->second;
}

TEST(engine_comparison_test, answers_as_the_stock_server_does) {
  std::vector<test_support::http_reply> stock;
  {
    const int port = test_support::pick_free_port();
    const int other = test_support::pick_free_port();
    const listeners on_stock(port, other);
    stock = ask_all(port, other);
  }
  std::vector<test_support::http_reply> ours;
  {
    engine::server engine;
    engine::use_as_library_server(engine);
    const int port = test_support::pick_free_port();
    const int other = test_support::pick_free_port();
    const listeners on_engine(port, other);
    ours = ask_all(port, other);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_NE(stock[i].status, 0);
    EXPECT_EQ(ours[i].status, stock[i].status);
    EXPECT_EQ(ours[i].body, stock[i].body);
    for (const char* name : {"allow", "x-test", "content-type", "content-length"}) {
      EXPECT_EQ(header(ours[i], name), header(stock[i], name)) << name;
    }
  }
}

class engine_only_test : public testing::Test {
 protected:
  void SetUp() override {
    engine::use_as_library_server(engine);
    port = test_support::pick_free_port();
    listener.emplace(address(port));
  }
  void TearDown() override {
    listener->close().wait();
    listener.reset();
  }
  void open() { listener->open().wait(); }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
};

TEST_F(engine_only_test, a_reply_from_another_thread_later_is_sent) {
  std::vector<std::thread> repliers;
  listener->support(methods::GET, [&repliers](http_request r) {
    repliers.emplace_back([r] {
      std::this_thread::sleep_for(50ms);
      r.reply(status_codes::Accepted, "later");
    });
  });
  open();
  const test_support::http_reply reply = test_support::send_request(port, "GET", "/");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "later");
  for (std::thread& each : repliers) each.join();
}

TEST_F(engine_only_test, a_body_still_being_produced_is_sent_whole) {
  listener->support(methods::GET, [](http_request r) {
    concurrency::streams::producer_consumer_buffer<uint8_t> buffer;
    r.reply(status_codes::OK, buffer.create_istream());
    std::thread([buffer]() mutable {
      for (const char* part : {"first ", "second ", "third"}) {
        std::this_thread::sleep_for(20ms);
        const std::string text = part;
        buffer.putn_nocopy(reinterpret_cast<const uint8_t*>(text.data()), text.size()).wait();
      }
      buffer.close(std::ios_base::out).wait();
    }).detach();
  });
  open();
  const test_support::http_reply reply = test_support::send_request(port, "GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "first second third");
  EXPECT_EQ(reply.headers.at("content-length"), "18");
}

TEST_F(engine_only_test, head_answers_carry_the_length_but_no_body_bytes) {
  listener->support(methods::HEAD, [](http_request r) { r.reply(status_codes::OK, "abc"); });
  open();
  test_support::connection client(port);
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answers = client.receive_all(500ms);
  // The second answer follows the first head at once: no body bytes came in between.
  const std::size_t first_end = answers.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << answers;
  EXPECT_NE(answers.find("Content-Length: 3\r\n"), std::string::npos) << answers;
  EXPECT_EQ(answers.compare(first_end + 4, 9, "HTTP/1.1 "), 0) << answers;
}

}  // namespace
