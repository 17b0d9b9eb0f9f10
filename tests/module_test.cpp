// The module as a host sees it: loaded with dlopen, started and stopped through its two entry
// points, and asked over real HTTP connections on loopback.
#include "module.h"
#include "support/log_lines.h"
#include "support/network.h"

#include "actors/log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using test_support::http_reply;
using test_support::pick_free_port;
using test_support::send_request;

// Drives the service module through its start and stop calls and checks what comes back over
// loopback sockets and what it logs. Each test gets a fixture of its own with a log capture and a
// loaded module; most start the module on a picked port, send requests, then compare the replies
// and the captured texts with exact values. Tests that differ only in their input run as
// parameterized suites on the same fixture. The rest cover restarts, shutdown, a taken port, bad
// arguments and the default port.
std::vector<std::wstring> endpoint(int port) { return {L"EndPoint1", std::to_wstring(port)}; }

class module_test : public testing::Test {
 protected:
  // Runs after a failed ASSERT too, and after tests that never started the module or already shut
  // it down, so it relies on repeated shutdowns being harmless.
  void TearDown() override { module.shutdown(); }

  // Starts the module on a fresh port and returns it.
  int start() {
    const int port = pick_free_port();
    // EXPECT rather than ASSERT, because ASSERT_* cannot be used in a function that returns a
    // value. After a failed start the port is still returned and the test runs on, already marked
    // as failed.
    EXPECT_TRUE(module.initialize(endpoint(port)));
    return port;
  }

  // Callers compare the whole vector, so a missing line, a different text or another order fails
  // the test.
  std::vector<std::string> posted_texts(std::size_t expected) {
    std::vector<std::string> texts;
    for (const std::string& line : test_support::wait_for_lines(log, expected)) {
      texts.push_back(test_support::posted_text(line));
    }
    return texts;
  }

  // Declared before the module, so it is built first and destroyed last: the capture is in place
  // while the module is loaded and unloaded.
  actors::log::capture log;
  host::service_module module{HELLO_SERVICE_MODULE};
};

void expect_hello(const http_reply& reply) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Hello World!");
  // "Hello World!" is 12 bytes: two words of five letters, a space and an exclamation mark.
  EXPECT_EQ(reply.headers.at("content-length"), "12");
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
}

struct request_case {
  const char* method;
  const char* target;
  const char* body;
  // The whole expected text. It holds the target as sent, with its query and percent escapes, and
  // never the body; a DELETE request appears in it as DEL.
  const char* log_text;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one module_test already has.
class answered_request_test : public module_test,
                              public testing::WithParamInterface<request_case> {};

TEST_P(answered_request_test, answers_hello_and_logs_one_line) {
  const request_case& c = GetParam();
  const int port = start();
  expect_hello(send_request(port, c.method, c.target, c.body));
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{c.log_text});
}

INSTANTIATE_TEST_SUITE_P(
    methods_paths_and_bodies, answered_request_test,
    testing::Values(
        request_case{"GET", "/", "", "Serviced a GET request for /"},
        request_case{"GET", "/a/b?c=d", "", "Serviced a GET request for /a/b?c=d"},
        request_case{"GET", "/with%20space?q=%41&r", "", "Serviced a GET request for /with%20space?q=%41&r"},
        request_case{"PUT", "/p", "", "Serviced a PUT request for /p"},
        request_case{"PUT", "/p", "some body", "Serviced a PUT request for /p"},
        request_case{"POST", "/q?x=1", "", "Serviced a POST request for /q?x=1"},
        request_case{"POST", "/q", "{\"a\": 1}", "Serviced a POST request for /q"},
        request_case{"DELETE", "/d/1", "", "Serviced a DEL request for /d/1"},
        request_case{"DELETE", "/d/1", "ignored", "Serviced a DEL request for /d/1"}),
    [](const testing::TestParamInfo<request_case>& p) {
      // The index keeps the names unique where a method repeats: GET_0, GET_1, up to DELETE_8.
      return std::string(p.param.method) + "_" + std::to_string(p.index);
    });

TEST_F(module_test, headers_do_not_change_the_reply) {
  const int port = start();
  const auto raw = test_support::exchange(
      port,
      "GET /h HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\nX-Custom: 1\r\n"
      "Connection: close\r\n\r\n");
  // Stops the test here if the exchange gave nothing, since the next line dereferences the
  // optional.
  ASSERT_TRUE(raw);
  expect_hello(test_support::parse_reply(*raw));
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{"Serviced a GET request for /h"});
}

TEST_F(module_test, other_methods_get_the_library_answer_and_no_line) {
  const int port = start();
  for (const char* method : {"PATCH", "OPTIONS", "TRACE", "BREW"}) {
    const http_reply reply = send_request(port, method, "/x");
    EXPECT_NE(reply.body, "Hello World!") << method;
  }
  EXPECT_EQ(send_request(port, "PATCH", "/x").status, 405);
  // A GET afterwards is the only line: it also shows that the others had their chance to log.
  expect_hello(send_request(port, "GET", "/after"));
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{"Serviced a GET request for /after"});
  // Counts the capture itself, so a line beyond the one waited for fails the test as well.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(module_test, keep_alive_connection_gets_one_line_per_request) {
  const int port = start();
  test_support::connection client(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reads each answer before the next request goes out, so the three requests share one
    // connection without being pipelined.
    EXPECT_NE(client.receive_until("Hello World!").find("Hello World!"), std::string::npos);
  }
  EXPECT_EQ(posted_texts(3), std::vector<std::string>(3, "Serviced a GET request for /k"));
}

TEST_F(module_test, initialize_again_moves_the_listener_to_the_new_port) {
  const int first = start();
  expect_hello(send_request(first, "GET", "/one"));
  const int second = pick_free_port();
  // No shutdown comes in between: a second initialize alone has to replace the running listener
  // and give up its port.
  EXPECT_TRUE(module.initialize(endpoint(second)));
  EXPECT_FALSE(test_support::accepts_connections(first));
  expect_hello(send_request(second, "GET", "/two"));
  EXPECT_EQ(posted_texts(2), (std::vector<std::string>{"Serviced a GET request for /one",
                                                       "Serviced a GET request for /two"}));
}

TEST_F(module_test, initialize_again_on_the_same_port_keeps_serving) {
  const int port = start();
  EXPECT_TRUE(module.initialize(endpoint(port)));
  expect_hello(send_request(port, "GET", "/same"));
  // One handler per method after the restart: one request, one line.
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{"Serviced a GET request for /same"});
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(module_test, listens_on_every_interface_ipv6_and_ipv4) {
  // 127.0.0.2 is a local address of its own: only a listener on every interface accepts it.
  const int port = start();
  EXPECT_TRUE(test_support::accepts_connections(port, "127.0.0.1"));
  EXPECT_TRUE(test_support::accepts_connections(port, "127.0.0.2"));
  // The IPv4 checks above have already run and still count when the rest is skipped.
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 here";
  const std::string answer =
      test_support::exchange(port, "GET /v6 HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
                             std::chrono::seconds(5), "::1")
          .value_or("");
  // rfind with position 0 can match only at the start, so this tests a prefix. A failed exchange
  // arrives as an empty string and fails here.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Hello World!"), std::string::npos);
}

TEST_F(module_test, shutdown_closes_the_port) {
  const int port = start();
  EXPECT_TRUE(module.shutdown());
  EXPECT_FALSE(test_support::accepts_connections(port));
}

TEST_F(module_test, shutdown_before_any_initialize_and_twice_succeeds) {
  EXPECT_TRUE(module.shutdown());
  EXPECT_TRUE(module.shutdown());
  start();
  EXPECT_TRUE(module.shutdown());
  EXPECT_TRUE(module.shutdown());
}

TEST_F(module_test, the_host_list_is_not_changed) {
  const int port = pick_free_port();
  const std::vector<std::wstring> with_endpoint = endpoint(port);
  std::vector<std::wstring> copy = with_endpoint;
  ASSERT_TRUE(module.initialize(copy));
  EXPECT_EQ(copy, with_endpoint);
}

// Iterating the directory holds a descriptor of its own, which is counted too. Both calls include
// it, so their results can be compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(module_test, a_port_already_taken_gives_false_and_the_module_recovers) {
  const int taken = pick_free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address stays zero, which is INADDR_ANY: the holder takes the port on every IPv4
  // interface.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // Starts as true, so that a throwing initialize, which leaves it unassigned, also fails the
  // check for false.
  bool started = true;
  EXPECT_NO_THROW(started = module.initialize(endpoint(taken)));
  EXPECT_FALSE(started);
  // Closing a listener that never opened succeeds, as the header promises.
  EXPECT_TRUE(module.shutdown());
  // Failed starts leave no descriptor behind.
  const std::size_t descriptors = open_descriptors();
  // The baseline was taken after one failed start, so descriptors opened once and kept do not
  // count. A leak of one per failure would show as a difference of 20.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(module.initialize(endpoint(taken)));
  EXPECT_EQ(open_descriptors(), descriptors);
  ::close(holder);

  const int port = start();
  expect_hello(send_request(port, "GET", "/recovered"));
}

class invalid_port_test : public module_test,
                          public testing::WithParamInterface<std::vector<std::wstring>> {};

// Unlike a restart with a valid port, a rejected list must leave the earlier listener serving on
// its port.
TEST_P(invalid_port_test, gives_false_and_leaves_the_running_listener_alone) {
  const int port = start();
  bool started = true;
  EXPECT_NO_THROW(started = module.initialize(GetParam()));
  EXPECT_FALSE(started);
  expect_hello(send_request(port, "GET", "/still"));
}

// 0 and 65536 lie just outside the valid ports, 1 to 65535. The last two lists name EndPoint1 with
// no value after it, which is an error, whereas an empty list selects the default port.
INSTANTIATE_TEST_SUITE_P(
    port_texts, invalid_port_test,
    testing::Values(std::vector<std::wstring>{L"EndPoint1", L""},
                    std::vector<std::wstring>{L"EndPoint1", L"0"},
                    std::vector<std::wstring>{L"EndPoint1", L"65536"},
                    std::vector<std::wstring>{L"EndPoint1", L"99999"},
                    std::vector<std::wstring>{L"EndPoint1", L"abc"},
                    std::vector<std::wstring>{L"EndPoint1", L" 81"},
                    std::vector<std::wstring>{L"EndPoint1", L"-1"},
                    std::vector<std::wstring>{L"EndPoint1"},
                    std::vector<std::wstring>{L"other", L"EndPoint1"}));

TEST_F(module_test, an_empty_list_serves_on_port_30000) {
  // This port is fixed rather than picked, so another process holding it would fail the test for
  // an unrelated reason.
  if (test_support::accepts_connections(30000)) GTEST_SKIP() << "port 30000 is in use here";
  const std::vector<std::wstring> empty;
  ASSERT_TRUE(module.initialize(empty));
  EXPECT_TRUE(empty.empty());
  expect_hello(send_request(30000, "GET", "/default"));
}

TEST_F(module_test, the_host_context_is_not_read) {
  // The host passes a null context; any other value must do the same.
  int context = 0;
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this is the fixture's own
  // instance and not a second copy. The handle adds a reference, which the dlclose below gives
  // back.
  void* library = dlopen(HELLO_SERVICE_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto on_initialize = reinterpret_cast<on_initialize_function>(dlsym(library, "OnInitialize"));
  const int port = pick_free_port();
  // Calls the entry point directly, because the fixture's initialize takes only the argument list
  // and leaves no way to pass a context.
  EXPECT_TRUE(on_initialize(&context, endpoint(port)));
  expect_hello(send_request(port, "GET", "/"));
  dlclose(library);
}

}  // namespace
