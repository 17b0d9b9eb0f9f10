// The engine against cpprestsdk's own server: the same listeners, the same requests, the same
// answers where the stock server's are sound (dispatch by path and method, the library's 404,
// 405 and OPTIONS answers, bodies reaching the handler). Then what only the engine does: replies
// given later from another thread, bodies still being produced, and HEAD without body bytes.
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "hello_service/listener_engine.h"
#include "support/network.h"

#include <cpprest/http_listener.h>
#include <cpprest/producerconsumerstream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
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

// Listeners at "/" and "/sub" on one port, at "/only" (with a handler for every other method) on
// another.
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
    only.support([](http_request r) { r.reply(status_codes::OK, "only, every method: " + r.method()); });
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
    {"handler_for_all_methods", true, "DELETE /only/x HTTP/1.1\r\n"},
    {"options_with_handler_for_all_methods", true, "OPTIONS /only HTTP/1.1\r\n"},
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
    // After a failed open the library hands back an empty task: nothing to wait for.
    const pplx::task<void> closing = listener->close();
    if (closing != pplx::task<void>()) closing.wait();
    listener.reset();
  }
  void open() { listener->open().wait(); }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
};

// Without a callback to load its certificate the listener could only be served in the clear.
TEST_F(engine_only_test, an_https_listener_without_a_certificate_is_refused) {
  listener.emplace("https://127.0.0.1:" + std::to_string(port));
  listener->support(methods::GET, [](http_request r) { r.reply(status_codes::OK, "clear"); });
  try {
    open();
    FAIL() << "an https:// listener opened";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("has no SSL context callback"), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(test_support::accepts_connections(port));
}

// What a handler leaves unanswered, or answers with what HTTP cannot carry, still gets an answer.
class handling_bound_test : public engine_only_test {
 protected:
  void SetUp() override {
    setenv("HELLO_HANDLER_TIMEOUT_MS", "300", 1);
    engine_only_test::SetUp();
  }
  void TearDown() override {
    engine_only_test::TearDown();
    unsetenv("HELLO_HANDLER_TIMEOUT_MS");
  }
};

TEST_F(handling_bound_test, a_handler_that_never_replies_gets_503_and_a_close_at_the_deadline) {
  std::vector<http_request> kept;
  std::mutex guard;
  listener->support(methods::GET, [&](http_request r) {
    std::lock_guard lock(guard);
    kept.push_back(r);  // never replied to
  });
  open();
  test_support::connection client(port);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("GET /forgotten HTTP/1.1\r\nHost: x\r\n\r\n"));
  const test_support::connection::received_bytes answer = client.receive_until_closed(3s);
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(answer.closed);
  ASSERT_FALSE(answer.bytes.empty()) << "no answer";
  const test_support::http_reply reply = test_support::parse_reply(answer.bytes);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.headers.at("connection"), "close");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1500ms);
  // A reply that comes after the 503 is dropped.
  std::lock_guard lock(guard);
  for (http_request& each : kept) each.reply(status_codes::OK, "too late");
}

TEST_F(handling_bound_test, a_status_that_cannot_be_sent_is_answered_500) {
  listener->support(methods::GET, [](http_request r) {
    r.reply(static_cast<web::http::status_code>(1000), "no such status");
  });
  open();
  test_support::connection client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const test_support::connection::received_bytes answer = client.receive_until_closed(3s);
  ASSERT_FALSE(answer.bytes.empty()) << "no answer";
  EXPECT_EQ(test_support::parse_reply(answer.bytes).status, 500);
  EXPECT_TRUE(answer.closed);
}

// Ends the test process with a failure when it is not dismissed within `limit`: a close that
// waits on itself would otherwise hang the test for ever.
class watchdog {
 public:
  watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// A handler that closes a listener and waits for the close, as modules built with the kit may:
// another listener's close, on one worker thread (which the close must not need), and its own
// listener's close, on one thread or several, with another listener left open or none, and then
// a new listener opened in its place. The close completes, the handler goes on, and the engine
// serves what is left; the closed port refuses newcomers. Each case has a bound, so that a close
// that waits on itself fails the test rather than hang it.
struct close_from_handler_case {
  const char* name;
  const char* threads;
  bool own_listener;    // the handler closes its own listener, else the other one
  bool other_listener;  // a second listener, on a port of its own, is open
  bool reopen;          // the handler then opens a new listener, on a port of its own
};

void PrintTo(const close_from_handler_case& c, std::ostream* out) { *out << c.name; }

class close_from_handler_test : public testing::TestWithParam<close_from_handler_case> {
 protected:
  void SetUp() override {
    setenv("HELLO_THREADS", GetParam().threads, 1);
    // The handler's own worker cannot drain meanwhile: its connections of the closing port wait
    // for the drain deadline. A handler that waits for its own listener's close is waited for
    // as long as the handler timeout.
    setenv("HELLO_DRAIN_TIMEOUT_MS", "200", 1);
    setenv("HELLO_HANDLER_TIMEOUT_MS", "500", 1);
  }
  void TearDown() override {
    for (const char* name : {"HELLO_THREADS", "HELLO_DRAIN_TIMEOUT_MS", "HELLO_HANDLER_TIMEOUT_MS"}) {
      unsetenv(name);
    }
  }
};

TEST_P(close_from_handler_test, the_close_completes_and_the_engine_goes_on) {
  const close_from_handler_case& c = GetParam();
  const watchdog bound(20s, std::string("closing from a handler, ") + c.name);
  hello_service::listener_engine engine;
  const int port = test_support::pick_free_port();
  const int other_port = test_support::pick_free_port();
  const int new_port = test_support::pick_free_port();
  http_listener handling(address(port));
  http_listener other(address(other_port));
  http_listener replacement(address(new_port));
  http_listener& closed = c.own_listener ? handling : other;
  std::atomic<bool> close_returned{false};
  handling.support(methods::GET, [&](http_request r) {
    if (r.relative_uri().path() != "/close") {
      r.reply(status_codes::OK, "served");
      return;
    }
    // Answered first: with no listener left, the library has no server to send a later reply.
    r.reply(status_codes::OK, "closing");
    closed.close().wait();
    if (c.reopen) engine.open(replacement).wait();
    close_returned = true;
  });
  other.support(methods::GET, [](http_request r) { r.reply(status_codes::OK, "other"); });
  replacement.support(methods::GET, [](http_request r) { r.reply(status_codes::OK, "new"); });
  engine.open(handling).wait();
  if (c.other_listener) engine.open(other).wait();
  // A keep-alive connection of the closing port, idle: the drain has it to wait for.
  test_support::connection idle(c.own_listener ? port : other_port);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.receive_until("\r\n\r\n").find("200 OK"), std::string::npos);

  const std::optional<std::string> answer =
      test_support::exchange(port, "GET /close HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->empty()) << "no answer from the handler";
  EXPECT_EQ(test_support::parse_reply(*answer).body, "closing");
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!close_returned && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(close_returned) << "the handler's wait for the close did not return";
  EXPECT_FALSE(test_support::accepts_connections(c.own_listener ? port : other_port))
      << "the closed listener's port still accepts";
  if (c.other_listener) {
    const int open_port = c.own_listener ? other_port : port;
    const std::optional<std::string> still = test_support::exchange(
        open_port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    ASSERT_TRUE(still && !still->empty()) << "the listener left open does not serve";
    EXPECT_EQ(test_support::parse_reply(*still).status, 200);
  }
  if (c.reopen) {
    EXPECT_EQ(test_support::send_request(new_port, "GET", "/").body, "new");
  }
  for (http_listener* each : {&handling, &other, &replacement}) {
    // One that never opened hands back an empty task.
    const pplx::task<void> closing = each->close();
    if (closing != pplx::task<void>()) closing.wait();
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, close_from_handler_test,
    testing::Values(
        close_from_handler_case{"another_listener_on_one_thread", "1", false, true, false},
        close_from_handler_case{"its_own_listener_on_one_thread", "1", true, true, false},
        close_from_handler_case{"its_own_listener_on_four_threads", "4", true, true, false},
        close_from_handler_case{"its_own_and_only_listener", "2", true, false, false},
        close_from_handler_case{"its_own_and_only_listener_then_a_new_one", "1", true, false, true}),
    [](const testing::TestParamInfo<close_from_handler_case>& p) {
      return std::string(p.param.name);
    });

// Replies from other threads that race the listener's close: each is sent or dropped, none
// touches a worker that is gone (AddressSanitizer watches this in the sanitizer build).
TEST_F(engine_only_test, late_replies_racing_the_close_are_sent_or_dropped) {
  std::vector<http_request> held;
  std::mutex guard;
  listener->support(methods::GET, [&](http_request r) {
    std::lock_guard lock(guard);
    held.push_back(r);
  });
  open();
  std::vector<std::unique_ptr<test_support::connection>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<test_support::connection>(port));
    ASSERT_TRUE(clients.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  const auto limit = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    std::lock_guard lock(guard);
    if (held.size() == clients.size() || std::chrono::steady_clock::now() > limit) break;
  }
  ASSERT_EQ(held.size(), clients.size());
  std::vector<std::thread> repliers;
  for (int t = 0; t < 8; ++t) {
    repliers.emplace_back([&held, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < held.size(); i += 8) {
        held[i].reply(status_codes::OK, "late");
      }
    });
  }
  listener->close().wait();
  engine.stop();
  for (std::thread& each : repliers) each.join();
}

// Handlers see the client's address as the accepting socket got it. The wildcard socket takes
// IPv4 clients as mapped IPv6 addresses; handlers still see IPv4 ones.
struct address_case {
  const char* name;
  const char* listen_host;  // as in the listen address
  const char* client_host;  // the address the client connects to, and so its own
};

class client_address_test : public engine_only_test,
                            public testing::WithParamInterface<address_case> {};

TEST_P(client_address_test, the_handler_sees_the_clients_address) {
  const address_case& c = GetParam();
  if (std::string_view(c.client_host) == "::1" && !std::filesystem::exists("/proc/net/if_inet6")) {
    GTEST_SKIP() << "no IPv6 here";
  }
  listener.emplace(std::string("http://") + c.listen_host + ":" + std::to_string(port));
  listener->support(methods::GET, [](http_request r) { r.reply(status_codes::OK, r.remote_address()); });
  open();
  const std::optional<std::string> answer = test_support::exchange(
      port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s, c.client_host);
  ASSERT_TRUE(answer);
  EXPECT_EQ(test_support::parse_reply(*answer).body, c.client_host);
}

INSTANTIATE_TEST_SUITE_P(
    accepted, client_address_test,
    testing::Values(address_case{"ipv4_client_of_the_wildcard", "*", "127.0.0.1"},
                    address_case{"ipv6_client_of_the_wildcard", "*", "::1"},
                    address_case{"ipv4_client_of_an_ipv4_socket", "127.0.0.1", "127.0.0.1"},
                    address_case{"ipv6_client_of_an_ipv6_socket", "[::1]", "::1"}),
    [](const testing::TestParamInfo<address_case>& p) { return std::string(p.param.name); });

// A listener that shares its port with another leaves without a drain, so only the table keeps
// its close from returning while one of its handlers still runs.
TEST_F(engine_only_test, closing_one_of_two_listeners_waits_for_its_running_handler) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  http_listener slow(address(port, "/slow"));
  slow.support(methods::GET, [&](http_request r) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    r.reply(status_codes::OK, "slow");
    finished = true;
  });
  listener->support(methods::GET, [](http_request r) { r.reply(status_codes::OK, "root"); });
  open();
  slow.open().wait();
  std::thread client([this] { test_support::send_request(port, "GET", "/slow"); });
  const auto limit = std::chrono::steady_clock::now() + 3s;
  while (!entered && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  slow.close().wait();
  EXPECT_TRUE(finished) << "close returned while the handler ran";
  client.join();
  // The path now falls to the listener at "/".
  EXPECT_EQ(test_support::send_request(port, "GET", "/slow").body, "root");
}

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

// The answer to a pipelined request is not held back for a handler that replies later to the
// request after it.
TEST_F(engine_only_test, an_answer_does_not_wait_for_a_later_reply_to_the_next_request) {
  std::vector<std::thread> repliers;
  listener->support(methods::GET, [&repliers](http_request r) {
    if (r.relative_uri().path() == "/now") {
      r.reply(status_codes::OK, "now");
      return;
    }
    repliers.emplace_back([r] {
      std::this_thread::sleep_for(1500ms);
      r.reply(status_codes::Accepted, "later");
    });
  });
  open();
  test_support::connection client(port);
  ASSERT_TRUE(client.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto begun = std::chrono::steady_clock::now();
  const std::string first = client.receive_until("now", 1s);
  EXPECT_NE(first.find("\r\n\r\nnow"), std::string::npos) << first;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  const std::string second = client.receive_until("later", 3s);
  EXPECT_NE(second.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << second;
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
