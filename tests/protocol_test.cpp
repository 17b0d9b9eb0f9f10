// The module's HTTP/1.1 conduct over real sockets: framing, keep-alive and pipelining, the
// engine's bounds (deadlines, sizes, the connection limit) and the drain when it stops. The
// engine reads its bounds when the listener opens, so each test sets short ones first.
#include "module.h"
#include "hello_service/listener_engine.h"
#include "support/child_process.h"
#include "support/log_lines.h"
#include "support/network.h"
#include "support/tls_connection.h"
#include "handlers/handlers.h"

#include "actors/log.h"

#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::connection;

// Short enough to test in a fraction of a second, long enough for a loaded machine.
const std::map<std::string, std::string> short_bounds{
    {"HELLO_THREADS", "2"},
    {"HELLO_HEADER_TIMEOUT_MS", "500"},
    {"HELLO_BODY_TIMEOUT_MS", "500"},
    {"HELLO_IDLE_TIMEOUT_MS", "700"},
    {"HELLO_SEND_TIMEOUT_MS", "500"},
    {"HELLO_DRAIN_TIMEOUT_MS", "600"},
    {"HELLO_MAX_HEADER_BYTES", "4096"},
    {"HELLO_MAX_BODY_BYTES", "1024"},
    {"HELLO_MAX_CONNECTIONS", "32"},
};

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// What carries a table's requests: plain TCP to the module itself, or TLS to an https://
// listener of the kit's with the module's handlers (the module serves http:// only), on the same
// engine and bounds, with a certificate made at build time (tests/CMakeLists.txt).
using test_support::transport;

// A case's name in a table run over both: the plain one keeps its name.
std::string over(const std::string& name, transport carrier) {
  return carrier == transport::tls ? name + "_over_tls" : name;
}

class protocol_test : public testing::Test {
 protected:
  void TearDown() override {
    module.shutdown();
    if (https_listener) https_listener->close().wait();
    https_listener.reset();
    for (const auto& [name, value] : short_bounds) unsetenv(name.c_str());
  }

  // Starts the module on a fresh port with the short bounds, changed by `overrides`; over TLS,
  // an https:// listener with the module's handlers instead.
  void start(const std::map<std::string, std::string>& overrides = {},
             transport carrier = transport::plain) {
    for (const auto& [name, value] : short_bounds) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& [name, value] : overrides) setenv(name.c_str(), value.c_str(), 1);
    port = test_support::pick_free_port();
    carried_by = carrier;
    if (carrier == transport::plain) {
      ASSERT_TRUE(module.initialize({L"EndPoint1", std::to_wstring(port)}));
      return;
    }
    web::http::experimental::listener::http_listener_config config;
    config.set_ssl_context_callback([](boost::asio::ssl::context& context) {
      const std::string pair = std::string(TLS_TEST_DIR) + "/tls-test-a";
      context.use_certificate_chain_file(pair + ".pem");
      context.use_private_key_file(pair + ".key", boost::asio::ssl::context::pem);
    });
    https_listener.emplace("https://127.0.0.1:" + std::to_string(port), config);
    for (const handlers::method_row& row : handlers::method_table) {
      https_listener->support(*row.method, row.handle);
    }
    kit_engine.open(*https_listener).wait();
  }

  // A client connection over the transport the test started with.
  std::unique_ptr<test_support::client_stream> open_client() {
    if (carried_by == transport::tls) return std::make_unique<test_support::tls_connection>(port);
    return std::make_unique<connection>(port);
  }

  std::vector<std::string> posted_texts(std::size_t expected) {
    std::vector<std::string> texts;
    for (const std::string& line : test_support::wait_for_service_lines(log, expected)) {
      texts.push_back(test_support::posted_text(line));
    }
    return texts;
  }

  int port = 0;
  transport carried_by = transport::plain;
  actors::log::capture log;
  host::service_module module{HELLO_SERVICE_MODULE};
  // Declared before the listener, so that it outlives it.
  hello_service::listener_engine kit_engine;
  std::optional<web::http::experimental::listener::http_listener> https_listener;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A header over a limit below the engine's read size arrives whole in one read, before Beast has
// taken its request line: the status still tells the line from the fields.
TEST_F(protocol_test, a_header_that_arrives_whole_is_refused_for_the_part_too_large) {
  start({{"HELLO_MAX_HEADER_BYTES", "1024"}});
  const std::string big_fields =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n";
  const std::string big_line = "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& [request, status] : {std::pair{big_fields, 431}, std::pair{big_line, 414}}) {
    const std::optional<std::string> answer = test_support::exchange(port, request, 3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(test_support::parse_reply(*answer).status, status) << *answer;
  }
}

// ---- One request, one answer: the status, and whether the server then closes. -------------

struct raw_case {
  const char* name;
  std::string request;
  int status;
  bool closes;
};

class framing_test : public protocol_test,
                     public testing::WithParamInterface<std::tuple<raw_case, transport>> {};

TEST_P(framing_test, answers_with_the_status_and_closes_when_it_must) {
  const auto& [c, carrier] = GetParam();
  start({}, carrier);
  const std::unique_ptr<test_support::client_stream> client = open_client();
  ASSERT_TRUE(client->send(c.request));
  const connection::received_bytes answer = client->receive_until_closed(c.closes ? 3s : 300ms);
  ASSERT_FALSE(answer.bytes.empty()) << "no answer";
  const test_support::http_reply reply = test_support::parse_reply(answer.bytes);
  EXPECT_EQ(reply.status, c.status) << answer.bytes;
  EXPECT_EQ(answer.closed, c.closes) << answer.bytes;
  EXPECT_EQ(reply.headers.count("date"), 1u) << answer.bytes;
  if (c.closes) {
    EXPECT_EQ(reply.headers.count("connection") ? reply.headers.at("connection") : "", "close");
  }
  // Error answers carry nothing of the request.
  if (reply.status >= 400) {
    EXPECT_EQ(reply.body, "") << answer.bytes;
  }
}

const std::string host_line = "Host: x\r\n";

// A chunked POST whose body is `chunks`: chunk lines and data, the last chunk, the trailer.
std::string chunked(const std::string& chunks) {
  return "POST / HTTP/1.1\r\n" + host_line + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

// A chunk-size line of `length` bytes before its CRLF, most of them an extension: for a chunk of
// five bytes ("5;eee..."), or the last chunk ("0;eee...").
std::string chunk_line(char size, std::size_t length) {
  return std::string(1, size) + ";" + std::string(length - 2, 'e') + "\r\n";
}

// A trailer section of `size` bytes in all: one field, its CRLF, and the empty line.
std::string trailer_section(std::size_t size) {
  return "X-Trailer: " + std::string(size - 15, 't') + "\r\n\r\n";
}

// The bounds as protocol_test sets them (short_bounds).
constexpr std::size_t header_bound = 4096;
constexpr std::size_t chunk_line_bound = 4096;

INSTANTIATE_TEST_SUITE_P(
    requests, framing_test,
    testing::Combine(testing::Values(
        raw_case{"get", "GET /a HTTP/1.1\r\n" + host_line + "\r\n", 200, false},
        raw_case{"absolute_form_target", "GET http://x/abs HTTP/1.1\r\n" + host_line + "\r\n", 200,
                 false},
        raw_case{"connection_close",
                 "GET / HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n", 200, true},
        raw_case{"http_1_0_closes", "GET / HTTP/1.0\r\n\r\n", 200, true},
        raw_case{"connection_close_in_capitals",
                 "GET / HTTP/1.1\r\n" + host_line + "Connection: CLOSE\r\n\r\n", 200, true},
        raw_case{"connection_close_in_a_list",
                 "GET / HTTP/1.1\r\n" + host_line + "Connection: keep-alive, close\r\n\r\n", 200,
                 true},
        raw_case{"connection_keep_alive",
                 "GET / HTTP/1.1\r\n" + host_line + "Connection: keep-alive\r\n\r\n", 200, false},
        raw_case{"connection_token_that_only_begins_with_close",
                 "GET / HTTP/1.1\r\n" + host_line + "Connection: closer\r\n\r\n", 200, false},
        raw_case{"http_1_0_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200,
                 false},
        raw_case{"http_1_0_keep_alive_in_a_list",
                 "GET / HTTP/1.0\r\nConnection: x-other, keep-alive\r\n\r\n", 200, false},
        raw_case{"http_1_0_other_connection_token_closes",
                 "GET / HTTP/1.0\r\nConnection: x-other\r\n\r\n", 200, true},
        raw_case{"content_length_body",
                 "POST / HTTP/1.1\r\n" + host_line + "Content-Length: 5\r\n\r\nhello", 200, false},
        raw_case{"chunked_body",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 200, false},
        raw_case{"repeated_equal_content_length",
                 "PUT / HTTP/1.1\r\n" + host_line +
                     "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
                 400, true},
        raw_case{"content_length_list",
                 "PUT / HTTP/1.1\r\n" + host_line + "Content-Length: 2, 2\r\n\r\nhi", 400, true},
        raw_case{"folded_header_line",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "X-Pad: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nhi",
                 400, true},
        raw_case{"whitespace_before_the_first_field",
                 "GET / HTTP/1.1\r\n " + host_line + "\r\n", 400, true},
        raw_case{"chunk_lines_ending_in_bare_line_feeds",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
                 400, true},
        raw_case{"chunk_data_with_a_line_feed",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: chunked\r\n\r\n5\r\nhe\nlo\r\n0\r\n\r\n",
                 200, false},
        raw_case{"empty_line_before_the_request", "\r\nGET / HTTP/1.1\r\n" + host_line + "\r\n",
                 200, false},
        raw_case{"host_with_a_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
        raw_case{"host_with_a_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, true},
        raw_case{"host_with_a_bad_port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, true},
        raw_case{"host_ipv6_with_port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, false},
        raw_case{"host_with_escapes_and_a_port", "GET / HTTP/1.1\r\nHost: a%41b%2e:80\r\n\r\n",
                 200, false},
        raw_case{"host_with_a_short_escape_before_the_port",
                 "GET / HTTP/1.1\r\nHost: a%4:80\r\n\r\n", 400, true},
        raw_case{"host_with_an_escape_at_its_end", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400, true},
        raw_case{"host_with_two_ports", "GET / HTTP/1.1\r\nHost: a:80:81\r\n\r\n", 400, true},
        raw_case{"host_only_a_port", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400, true},
        raw_case{"host_empty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, false},
        raw_case{"absolute_form_with_user_information",
                 "GET http://user:secret@x/abs HTTP/1.1\r\n" + host_line + "\r\n", 400, true},
        raw_case{"asterisk_form_for_get", "GET * HTTP/1.1\r\n" + host_line + "\r\n", 400, true},
        raw_case{"asterisk_form_for_options", "OPTIONS * HTTP/1.1\r\n" + host_line + "\r\n", 200,
                 false},
        raw_case{"authority_form_for_get", "GET x:80 HTTP/1.1\r\n" + host_line + "\r\n", 400,
                 true},
        raw_case{"target_without_a_slash", "GET abs HTTP/1.1\r\n" + host_line + "\r\n", 400,
                 true},
        raw_case{"two_spaces_before_the_version", "GET /  HTTP/1.1\r\n" + host_line + "\r\n",
                 400, true},
        raw_case{"two_spaces_after_the_method", "GET  / HTTP/1.1\r\n" + host_line + "\r\n", 400,
                 true},
        raw_case{"bytes_browsers_send_raw",
                 "GET /a|b^c[d]{e}`f\"g<h>i\\j?q=\xC3\xA9 HTTP/1.1\r\n" + host_line + "\r\n",
                 200, false},
        raw_case{"http_1_0_expecting_100_continue",
                 "PUT / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nhi", 200,
                 true},
        raw_case{"conflicting_content_length",
                 "PUT / HTTP/1.1\r\n" + host_line +
                     "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi!",
                 400, true},
        raw_case{"content_length_with_sign",
                 "PUT / HTTP/1.1\r\n" + host_line + "Content-Length: +2\r\n\r\nhi", 400, true},
        raw_case{"content_length_two_numbers",
                 "PUT / HTTP/1.1\r\n" + host_line + "Content-Length: 2 2\r\n\r\nhi", 400, true},
        raw_case{"content_length_hex",
                 "PUT / HTTP/1.1\r\n" + host_line + "Content-Length: 0x2\r\n\r\nhi", 400, true},
        raw_case{"content_length_negative",
                 "PUT / HTTP/1.1\r\n" + host_line + "Content-Length: -1\r\n\r\n", 400, true},
        raw_case{"transfer_encoding_and_content_length",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 400, true},
        raw_case{"bad_chunk_size",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                 400, true},
        raw_case{"chunked_not_last",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
                 400, true},
        raw_case{"coding_it_cannot_decode",
                 "POST / HTTP/1.1\r\n" + host_line +
                     "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                 501, true},
        raw_case{"missing_host", "GET / HTTP/1.1\r\n\r\n", 400, true},
        raw_case{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        raw_case{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},
        raw_case{"http_2_0", "GET / HTTP/2.0\r\n" + host_line + "\r\n", 505, true},
        raw_case{"http_1_2_is_read_as_1_1", "GET / HTTP/1.2\r\n" + host_line + "\r\n", 200,
                 false},
        raw_case{"not_http", "GET / HTTX/1.1\r\n" + host_line + "\r\n", 400, true},
        raw_case{"bare_line_feeds", "GET / HTTP/1.1\n" + std::string("Host: x\n\n"), 400, true},
        raw_case{"non_ascii_target", "GET /\xC3\xA9-MARK HTTP/1.1\r\n" + host_line + "\r\n", 200,
                 false},
        raw_case{"control_character_in_target",
                 "GET /\x01-MARK HTTP/1.1\r\n" + host_line + "\r\n", 400, true},
        raw_case{"bad_percent_escape", "GET /%zz HTTP/1.1\r\n" + host_line + "\r\n", 400, false},
        raw_case{"lower_case_method_is_another_method",
                 "get / HTTP/1.1\r\n" + host_line + "\r\n", 405, false},
        raw_case{"request_line_too_long",
                 "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n" + host_line + "\r\n", 414,
                 true},
        raw_case{"headers_too_large",
                 "GET / HTTP/1.1\r\n" + host_line + "X-Big: " + std::string(5000, 'b') +
                     "\r\n\r\n",
                 431, true},

        raw_case{"body_too_large",
                 "POST / HTTP/1.1\r\n" + host_line + "Content-Length: 2000\r\n\r\n", 413, true},
        raw_case{"trace_is_a_method_not_supported",
                 "TRACE /t HTTP/1.1\r\n" + host_line + "Cookie: session=SECRET\r\n\r\n", 405,
                 false},
        raw_case{"chunk_line_at_its_bound",
                 chunked(chunk_line('5', chunk_line_bound) + "hello\r\n0\r\n\r\n"), 200, false},
        raw_case{"chunk_line_past_its_bound",
                 chunked(chunk_line('5', chunk_line_bound + 1) + "hello\r\n0\r\n\r\n"), 400,
                 true},
        raw_case{"last_chunk_line_at_its_bound",
                 chunked("5\r\nhello\r\n" + chunk_line('0', chunk_line_bound) + "\r\n"), 200,
                 false},
        raw_case{"last_chunk_line_past_its_bound",
                 chunked("5\r\nhello\r\n" + chunk_line('0', chunk_line_bound + 1) + "\r\n"), 400,
                 true},
        raw_case{"trailer_at_the_header_bound",
                 chunked("5\r\nhello\r\n0\r\n" + trailer_section(header_bound)), 200, false},
        raw_case{"trailer_past_the_header_bound",
                 chunked("5\r\nhello\r\n0\r\n" + trailer_section(header_bound + 1)), 431, true},
        raw_case{"trailers_of_a_mebibyte",
                 chunked("5\r\nhello\r\n0\r\n" + [] {
                   std::string fields;
                   for (int i = 0; i < 64; ++i) fields += "X-T: " + std::string(16377, 't') + "\r\n";
                   return fields + "\r\n";
                 }()),
                 431, true},
        raw_case{"trailer_with_a_bare_line_feed",
                 chunked("5\r\nhello\r\n0\r\nX-Trailer: t\n\r\n"), 400, true},
        raw_case{"chunked_body_too_large",
                 "POST / HTTP/1.1\r\n" + host_line + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                     std::string(2048, 'c') + "\r\n0\r\n\r\n",
                 413, true}),
                     testing::Values(transport::plain, transport::tls)),
    [](const testing::TestParamInfo<std::tuple<raw_case, transport>>& p) {
      return over(std::get<0>(p.param).name, std::get<1>(p.param));
    });

// TRACE would echo the request, cookies and credentials included, for a script in a browser to
// read (cross-site tracing). It is answered as any method the module does not support: 405, with
// the methods it does, as OPTIONS lists them; and nothing is logged.
TEST_F(protocol_test, trace_echoes_nothing_and_is_answered_as_a_method_not_supported) {
  start();
  const std::optional<std::string> trace = test_support::exchange(
      port, "TRACE /t HTTP/1.1\r\nHost: x\r\nCookie: session=SECRET\r\n"
            "Authorization: Basic dTpw\r\nConnection: close\r\n\r\n");
  const std::optional<std::string> options =
      test_support::exchange(port, "OPTIONS /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(trace && options);
  const test_support::http_reply reply = test_support::parse_reply(*trace);
  EXPECT_EQ(reply.status, 405) << *trace;
  EXPECT_EQ(reply.headers.count("allow") ? reply.headers.at("allow") : "(none)",
            test_support::parse_reply(*options).headers.at("allow"));
  EXPECT_EQ(reply.headers.count("content-type"), 0u) << *trace;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(trace->find("SECRET"), std::string::npos) << *trace;
  EXPECT_EQ(trace->find("dTpw"), std::string::npos) << *trace;
  EXPECT_TRUE(test_support::wait_for_service_lines(log, 1, 300ms).empty());
}

// HELLO_MAX_HEADER_BYTES bounds the request line and the header fields with their CRLFs and the
// empty line that ends them, to the byte: whether the header arrives in one piece or its request
// line first (as a header larger than one read of the engine's does).
struct header_size_case {
  const char* name;
  int beyond_the_limit;  // the header's size less the limit
  bool line_first;
  int status;
};

class header_limit_test
    : public protocol_test,
      public testing::WithParamInterface<std::tuple<header_size_case, transport>> {};

TEST_P(header_limit_test, takes_the_limit_and_not_a_byte_more) {
  const auto& [c, carrier] = GetParam();
  constexpr std::size_t limit = 16384;  // the default
  start({{"HELLO_MAX_HEADER_BYTES", std::to_string(limit)}}, carrier);
  const std::string line = "GET /edge HTTP/1.1\r\n";
  const std::string fields = "Host: x\r\nX-Pad: ";
  const std::size_t size = limit + static_cast<std::size_t>(c.beyond_the_limit);
  const std::string rest =
      fields + std::string(size - line.size() - fields.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(line.size() + rest.size(), size);
  const std::unique_ptr<test_support::client_stream> client = open_client();
  if (c.line_first) {
    ASSERT_TRUE(client->send(line));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client->send(rest));
  } else {
    ASSERT_TRUE(client->send(line + rest));
  }
  const std::string answer = client->receive_until("\r\n\r\n", 3s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    sizes, header_limit_test,
    testing::Combine(testing::Values(header_size_case{"one_byte_below", -1, false, 200},
                                     header_size_case{"at_the_limit", 0, false, 200},
                                     header_size_case{"one_byte_above", 1, false, 431},
                                     header_size_case{"one_byte_below_line_first", -1, true, 200},
                                     header_size_case{"at_the_limit_line_first", 0, true, 200},
                                     header_size_case{"one_byte_above_line_first", 1, true, 431}),
                     testing::Values(transport::plain, transport::tls)),
    [](const testing::TestParamInfo<std::tuple<header_size_case, transport>>& p) {
      return over(std::get<0>(p.param).name, std::get<1>(p.param));
    });

// ---- Keep-alive, pipelining and the protocol's courtesies. ---------------------------------

TEST_F(protocol_test, pipelined_requests_are_all_answered_in_order) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /p2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                          "DELETE /p3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const connection::received_bytes answers = client.receive_until_closed(3s);
  EXPECT_TRUE(answers.closed);
  EXPECT_EQ(count_of(answers.bytes, "HTTP/1.1 200 OK\r\n"), 3u) << answers.bytes;
  EXPECT_EQ(count_of(answers.bytes, "Hello World!"), 3u);
  EXPECT_EQ(posted_texts(3), (std::vector<std::string>{"Serviced a GET request for /p1",
                                                       "Serviced a POST request for /p2",
                                                       "Serviced a DEL request for /p3"}));
}

// A client that ends a POST body with an extra CRLF does not lose its next pipelined request.
TEST_F(protocol_test, an_empty_line_after_a_body_does_not_cost_the_next_request) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
                          "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const connection::received_bytes answers = client.receive_until_closed(3s);
  EXPECT_EQ(count_of(answers.bytes, "HTTP/1.1 200 OK\r\n"), 2u) << answers.bytes;
  EXPECT_EQ(posted_texts(2), (std::vector<std::string>{"Serviced a POST request for /first",
                                                       "Serviced a GET request for /second"}));
}

// Answers to pipelined requests go out together, as a client that pipelines reads them: a batch
// of 16 small answers comes in a segment or two, not in one each.
TEST_F(protocol_test, answers_to_a_pipelined_batch_come_together) {
  start();
  connection client(port);
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += "GET /b" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.send(batch));
  std::string answers;
  const auto begun = steady_clock::now();
  while (count_of(answers, "Hello World!") < 16 && since(begun) < 3s) {
    answers += client.receive_until("Hello World!", 500ms);
  }
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK\r\n"), 16u) << answers;
  EXPECT_LE(test_support::data_segments_received(client.descriptor()), 3u);
}

// The status codes of the answers in `bytes`, in order.
std::vector<int> statuses_in(const std::string& bytes) {
  std::vector<int> statuses;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(bytes.c_str() + at + 9));
  }
  return statuses;
}

// Reads until `count` answers have come, or for `limit`.
std::string receive_answers(connection& client, std::size_t count, milliseconds limit) {
  std::string received;
  const auto begun = steady_clock::now();
  while (statuses_in(received).size() < count && since(begun) < limit) {
    received += client.receive_until("\r\n\r\n", 100ms);
  }
  return received;
}

// Answers held to go out together are not held while the connection waits for its client: the
// client may want them before it sends the rest. Nor does an answer that closes the connection
// drop them.
struct pipelined_case {
  const char* name;
  std::string sent;          // at once
  std::vector<int> answered;  // before the rest is sent
  std::string rest;
  std::vector<int> then;  // after it; the connection closes when nothing is
};

void PrintTo(const pipelined_case& c, std::ostream* out) { *out << c.name; }

const std::string pipelined_get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
const std::vector<pipelined_case> pipelined_cases{
    {"a_request_not_whole_yet", pipelined_get + pipelined_get + "GET /c HTTP/1.1\r\nHo",
     {200, 200}, "st: x\r\n\r\n", {200}},
    {"a_body_still_to_come",
     pipelined_get + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n", {200}, "body",
     {200}},
    {"a_body_that_waits_for_100_continue",
     pipelined_get +
         "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
     {200, 100}, "body", {200}},
    {"a_request_refused", pipelined_get + pipelined_get + "NOT HTTP\r\n\r\n", {200, 200, 400}, "",
     {}},
};

class pipelined_test : public protocol_test,
                       public ::testing::WithParamInterface<pipelined_case> {};

TEST_P(pipelined_test, held_answers_go_out_before_the_connection_waits) {
  const pipelined_case& c = GetParam();
  start();
  connection client(port);
  ASSERT_TRUE(client.send(c.sent));
  const std::string first = receive_answers(client, c.answered.size(), 2s);
  EXPECT_EQ(statuses_in(first), c.answered) << first;
  if (c.then.empty()) {
    EXPECT_TRUE(client.receive_until_closed(2s).closed);
    return;
  }
  ASSERT_TRUE(client.send(c.rest));
  const std::string second = receive_answers(client, c.then.size(), 2s);
  EXPECT_EQ(statuses_in(second), c.then) << second;
}

INSTANTIATE_TEST_SUITE_P(cases, pipelined_test, ::testing::ValuesIn(pipelined_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Raw bytes that the URI type refuses are taken percent-encoded: that is how the handler sees
// and logs them. Credentials in a target are refused and never reach the log.
TEST_F(protocol_test, raw_url_bytes_are_logged_percent_encoded_and_credentials_never) {
  start();
  EXPECT_EQ(test_support::exchange(port, "GET /a|b[c]?q=\xC3\xA9 HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n")
                ->substr(0, 15),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(test_support::exchange(port, "GET http://user:secret@x/in HTTP/1.1\r\nHost: x\r\n\r\n")
                ->substr(0, 24),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(posted_texts(1),
            std::vector<std::string>{"Serviced a GET request for /a%7Cb%5Bc%5D?q=%C3%A9"});
  std::this_thread::sleep_for(100ms);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// A worker keeps the URI of the last target it translated, for a client that asks for the same
// one again: each request still gets its own, whether it repeats the last target or not.
TEST_F(protocol_test, each_request_gets_its_own_target_whatever_came_before) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /a|b HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /ab HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const connection::received_bytes answers = client.receive_until_closed(3s);
  EXPECT_EQ(count_of(answers.bytes, "HTTP/1.1 200 OK\r\n"), 6u) << answers.bytes;
  EXPECT_EQ(posted_texts(6), (std::vector<std::string>{"Serviced a GET request for /a",
                                                       "Serviced a GET request for /a",
                                                       "Serviced a GET request for /a?b",
                                                       "Serviced a GET request for /a%7Cb",
                                                       "Serviced a GET request for /a",
                                                       "Serviced a GET request for /ab"}));
}

TEST_F(protocol_test, a_body_is_not_mistaken_for_a_request) {
  start();
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  connection client(port);
  ASSERT_TRUE(client.send("POST /outer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(hidden.size()) + "\r\nConnection: close\r\n\r\n" +
                          hidden));
  const connection::received_bytes answers = client.receive_until_closed(3s);
  EXPECT_EQ(count_of(answers.bytes, "HTTP/1.1 "), 1u) << answers.bytes;
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{"Serviced a POST request for /outer"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test_support::wait_for_service_lines(log, 1).size(), 1u);
}

TEST_F(protocol_test, http_1_0_keep_alive_is_announced_and_kept) {
  start();
  connection client(port);
  for (const char* path : {"/k1", "/k2"}) {
    ASSERT_TRUE(client.send("GET " + std::string(path) +
                            " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const std::string answer = client.receive_until("Hello World!", 2s);
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(posted_texts(2), (std::vector<std::string>{"Serviced a GET request for /k1",
                                                       "Serviced a GET request for /k2"}));
}

TEST_F(protocol_test, the_hello_answer_is_as_before_plus_a_date) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.receive_until("Hello World!", 2s);
  const std::regex expected(
      "HTTP/1\\.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT\r\n\r\nHello World!");
  EXPECT_TRUE(std::regex_match(answer, expected)) << answer;
}

// A module or host that calls setlocale does not change the Date header: HTTP's names are English.
TEST_F(protocol_test, the_date_stays_english_whatever_locale_the_process_sets) {
  const std::string folder = test_support::temporary_path("locales");
  const std::string made = "localedef -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 2>/dev/null";
  if (std::system(("mkdir -p " + folder + " && " + made).c_str()) != 0) {
    GTEST_SKIP() << "cannot build a German locale here (Debian's locales package)";
  }
  setenv("LOCPATH", folder.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  std::tm tuesday{};
  tuesday.tm_wday = 2;
  char day[16];
  std::strftime(day, sizeof day, "%a", &tuesday);
  EXPECT_EQ(std::string(day), "Di") << "the locale did not take";
  start();
  const std::string answer = test_support::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                                 .value_or("");
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  const std::regex english_date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT\r\n");
  EXPECT_TRUE(std::regex_search(answer, english_date)) << answer;
}

TEST_F(protocol_test, expect_100_continue_gets_its_interim_answer_before_the_body) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send(
      "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const std::string interim = client.receive_until("\r\n\r\n", 2s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  EXPECT_NE(client.receive_until("Hello World!", 2s).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(posted_texts(1), std::vector<std::string>{"Serviced a PUT request for /upload"});
}

// ---- Deadlines: whoever holds a connection without using it loses it. ----------------------

struct slow_case {
  const char* name;
  std::string sent;        // then nothing more
  milliseconds earliest;   // the connection is closed no sooner than this...
  milliseconds latest;     // ...and no later than this
};

class deadline_test : public protocol_test,
                      public testing::WithParamInterface<std::tuple<slow_case, transport>> {};

// Over TLS the handshake has the header's deadline as well, and on a loaded machine (the
// sanitizers on two cores) the server may finish its side of it only when that deadline is nearly
// up: it then closes, rightly, during the handshake or just after the case's bytes go out. Such a
// try measured the handshake, not the case, and is made again on a new connection, three times
// at most; a server that closes early each time fails the case.
TEST_P(deadline_test, closes_the_connection_when_its_time_is_up) {
  const auto& [c, carrier] = GetParam();
  start({}, carrier);
  const int tries = carrier == transport::tls ? 3 : 1;
  std::string seen;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::unique_ptr<test_support::client_stream> client;
    try {
      client = open_client();
    } catch (const test_support::handshake_error& error) {
      seen += "\ntry " + std::to_string(attempt) + ": " + error.what();
      if (attempt < tries) continue;
      FAIL() << seen;
    }
    const auto begun = steady_clock::now();
    const bool sent = c.sent.empty() || client->send(c.sent);
    const connection::received_bytes result =
        sent ? client->receive_until_closed(5s) : connection::received_bytes{"", true};
    const milliseconds took = since(begun);
    seen += "\ntry " + std::to_string(attempt) + ": " + (sent ? "sent" : "could not send") +
            ", closed after " + std::to_string(took.count()) + " ms";
    if ((!sent || took < c.earliest) && attempt < tries) continue;
    ASSERT_TRUE(sent) << seen;
    EXPECT_TRUE(result.closed) << seen;
    EXPECT_GE(took, c.earliest) << seen;
    EXPECT_LE(took, c.latest) << seen;
    EXPECT_EQ(result.bytes, "") << "a client that sent no whole request gets no answer";
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    clients, deadline_test,
    testing::Combine(
        testing::Values(slow_case{"sends_nothing", "", 650ms, 1500ms},
                        slow_case{"half_a_request_line", "GET /slow HT", 450ms, 1300ms},
                        slow_case{"half_the_headers", "GET / HTTP/1.1\r\nHost: x\r\n", 450ms,
                                  1300ms},
                        slow_case{"short_body",
                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
                                  450ms, 1300ms}),
        testing::Values(transport::plain, transport::tls)),
    [](const testing::TestParamInfo<std::tuple<slow_case, transport>>& p) {
      return over(std::get<0>(p.param).name, std::get<1>(p.param));
    });

// A byte at a time, each within the idle bound (over TLS a record each): the header deadline
// counts from the request's first byte, not from the last one read.
class drip_test : public protocol_test, public testing::WithParamInterface<transport> {};

TEST_P(drip_test, dripping_bytes_does_not_extend_the_header_deadline) {
  start({}, GetParam());
  const std::unique_ptr<test_support::client_stream> client = open_client();
  const auto begun = steady_clock::now();
  const std::string request = "GET /drip HTTP/1.1\r\nHost: x\r\nX-Long: aaaaaaaaaaaaaaaaaaaaaaaa";
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && since(begun) < 3s && !closed; ++i) {
    closed = !client->send(request.substr(i, 1)) || client->receive_until_closed(50ms).closed;
  }
  EXPECT_TRUE(closed || client->receive_until_closed(2s).closed);
  EXPECT_LE(since(begun), 1500ms);
}

INSTANTIATE_TEST_SUITE_P(transports, drip_test, testing::Values(transport::plain, transport::tls),
                         [](const testing::TestParamInfo<transport>& p) {
                           return over("drip", p.param);
                         });

TEST_F(protocol_test, an_idle_keep_alive_connection_is_closed_after_the_idle_timeout) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(client.receive_until("Hello World!", 2s).find("200 OK"), std::string::npos);
  const auto answered = steady_clock::now();
  EXPECT_TRUE(client.receive_until_closed(5s).closed);
  EXPECT_GE(since(answered), 650ms);
  EXPECT_LE(since(answered), 1500ms);
}

// An idle connection that read straight into a buffer gives the buffer up after a while and
// waits without it; either way its next request is served.
TEST_F(protocol_test, a_keep_alive_connection_idle_for_seconds_is_still_served) {
  start({{"HELLO_IDLE_TIMEOUT_MS", "5000"}});
  connection client(port);
  for (int request = 0; request < 3; ++request) {
    if (request > 0) std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.receive_until("Hello World!", 2s).find("200 OK"), std::string::npos)
        << "request " << request;
  }
}

// More keep-alive connections than a worker lets read into buffers of their own: those beyond
// wait for readability first, and every request on every connection is answered.
// One worker, so that most of the connections are beyond its grants of direct idle reads and
// take their next request's first bytes into a small array (128 bytes) first: requests that fit
// it, fill it exactly, overflow it, and arrive in two pieces.
struct turn_case {
  const char* name;
  std::string first_part;
  std::string rest;  // sent once every client has sent its first part
};

std::string request_of_size(std::size_t size) {
  const std::string start = "GET /turn HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

class turns_test : public protocol_test, public testing::WithParamInterface<turn_case> {};

TEST_P(turns_test, many_keep_alive_connections_taking_turns_are_all_served) {
  constexpr int clients = 300;
  start({{"HELLO_MAX_CONNECTIONS", "400"}, {"HELLO_IDLE_TIMEOUT_MS", "5000"},
         {"HELLO_THREADS", "1"}});
  std::vector<std::unique_ptr<connection>> open;
  for (int i = 0; i < clients; ++i) open.push_back(std::make_unique<connection>(port));
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& each : open) ASSERT_TRUE(each->send(GetParam().first_part));
    if (!GetParam().rest.empty()) {
      std::this_thread::sleep_for(20ms);
      for (const auto& each : open) ASSERT_TRUE(each->send(GetParam().rest));
    }
    for (const auto& each : open) {
      const std::string answer = each->receive_until("Hello World!", 3s);
      if (answer.find("200 OK") != std::string::npos && count_of(answer, "HTTP/1.1") == 1) {
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, 3 * clients);
}

INSTANTIATE_TEST_SUITE_P(
    first_read, turns_test,
    testing::Values(turn_case{"small", "GET /turn HTTP/1.1\r\nHost: x\r\n\r\n", ""},
                    turn_case{"fills_the_first_read", request_of_size(128), ""},
                    turn_case{"overflows_the_first_read", request_of_size(1500), ""},
                    turn_case{"in_two_pieces", "GET /turn HTTP/1.1\r\nHo", "st: x\r\n\r\n"}),
    [](const testing::TestParamInfo<turn_case>& p) { return std::string(p.param.name); });

std::size_t open_descriptors_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& each : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A client that asked to close has sent all it will: its connection is closed as soon as the
// answer is out, without waiting for the client to close its side. (A connection that the server
// closes on its own initiative still reads what the client sends meanwhile, so that closing does
// not reset the answer; see the framing cases.)
TEST_F(protocol_test, a_client_that_asked_to_close_is_let_go_once_answered) {
  start();
  constexpr std::size_t clients = 16;
  const std::size_t before = open_descriptors_of_this_process();
  std::vector<std::unique_ptr<connection>> open;
  for (std::size_t i = 0; i < clients; ++i) {
    open.push_back(std::make_unique<connection>(port));
    ASSERT_TRUE(open.back()->send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (const auto& each : open) {
    const connection::received_bytes answer = each->receive_until_closed(2s);
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.bytes.find("Hello World!"), std::string::npos);
  }
  // The clients keep their sockets open; the server side holds none of its own any more.
  std::size_t now = open_descriptors_of_this_process();
  for (int i = 0; i < 50 && now > before + clients; ++i) {
    std::this_thread::sleep_for(10ms);
    now = open_descriptors_of_this_process();
  }
  EXPECT_EQ(now, before + clients);
}

// A non-blocking client socket on 127.0.0.1:port whose receive buffer is small (4 KiB), so that
// answers it does not read soon fill the server's side; -1 when it cannot connect.
int connect_reading_little(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// A client that sends requests and never reads the answers fills the buffers, then is cut off
// once an answer has waited the send timeout; others are served meanwhile. Large requests (TRACE,
// answered 405) fill the buffers quickly.
TEST_F(protocol_test, a_client_that_does_not_read_is_cut_off) {
  start();
  const int fd = connect_reading_little(port);
  ASSERT_GE(fd, 0);
  std::string requests;
  const std::string filler(3000, 'f');
  for (int i = 0; i < 100; ++i) {
    requests += "TRACE /unread HTTP/1.1\r\nHost: x\r\nX-Filler: " + filler + "\r\n\r\n";
  }
  const auto begun = steady_clock::now();
  bool cut_off = false;
  while (!cut_off && since(begun) < 8s) {
    const ssize_t sent = ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) cut_off = true;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, 50);
    if (waiting.revents & (POLLERR | POLLHUP)) cut_off = true;
  }
  EXPECT_TRUE(cut_off) << "still connected after " << since(begun).count() << " ms";
  EXPECT_EQ(test_support::send_request(port, "GET", "/other").status, 200);
  ::close(fd);
}

// ---- The connection limit: a newcomer displaces the least useful connection. ---------------

TEST_F(protocol_test, at_the_limit_a_new_client_displaces_the_longest_idle_connection) {
  start({{"HELLO_THREADS", "1"}, {"HELLO_MAX_CONNECTIONS", "8"}, {"HELLO_IDLE_TIMEOUT_MS", "60000"}});
  std::vector<std::unique_ptr<connection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<connection>(port));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test_support::send_request(port, "GET", "/newcomer").status, 200);
  EXPECT_TRUE(idle.front()->receive_until_closed(1s).closed) << "the oldest idle one goes";
  for (std::size_t i = 1; i < idle.size(); ++i) {
    EXPECT_FALSE(idle[i]->receive_until_closed(20ms).closed) << "connection " << i;
  }
}

TEST_F(protocol_test, at_the_limit_without_idle_ones_the_slowest_request_is_displaced) {
  start({{"HELLO_THREADS", "1"}, {"HELLO_MAX_CONNECTIONS", "8"},
         {"HELLO_HEADER_TIMEOUT_MS", "60000"}});
  std::vector<std::unique_ptr<connection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<connection>(port));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\n"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test_support::send_request(port, "GET", "/newcomer").status, 200);
  EXPECT_TRUE(slow.front()->receive_until_closed(1s).closed);
  for (std::size_t i = 1; i < slow.size(); ++i) {
    EXPECT_FALSE(slow[i]->receive_until_closed(20ms).closed) << "connection " << i;
  }
}

// Clients that pipeline requests and never read their answers are slow clients too: once one has
// taken nothing of its answer for a quarter of a second, a newcomer at the limit displaces the one
// waiting longest.
TEST_F(protocol_test, at_the_limit_a_client_that_does_not_read_is_displaced) {
  start({{"HELLO_THREADS", "1"}, {"HELLO_MAX_CONNECTIONS", "8"}, {"HELLO_SEND_TIMEOUT_MS", "60000"},
         {"HELLO_HEADER_TIMEOUT_MS", "60000"}, {"HELLO_IDLE_TIMEOUT_MS", "60000"}});
  // Answers five times the size of their requests fill the server's buffers first.
  std::string requests;
  for (int i = 0; i < 10000; ++i) requests += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> unread;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_reading_little(port);
    ASSERT_GE(fd, 0);
    unread.push_back(fd);
  }
  // Send until the server stops reading: it is stuck writing answers nobody reads.
  for (const int fd : unread) {
    const auto begun = steady_clock::now();
    while (since(begun) < 5s) {
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) < 0) {
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, 300) == 0) break;
      }
    }
  }
  // Once the answers have waited a second (longer on a slow machine, where the server may still
  // be working through the requests), a newcomer is served; until then it is refused.
  const auto begun = steady_clock::now();
  bool served = false;
  while (!served && since(begun) < 8s) {
    std::this_thread::sleep_for(200ms);
    try {
      served = test_support::send_request(port, "GET", "/newcomer").status == 200;
    } catch (const std::runtime_error&) {
      // refused: every connection is still busy
    }
  }
  EXPECT_TRUE(served) << "refused for 8 s";
  std::size_t cut_off = 0;
  for (const int fd : unread) {
    pollfd state{fd, POLLOUT, 0};
    ::poll(&state, 1, 0);
    if (state.revents & (POLLERR | POLLHUP)) ++cut_off;
    ::close(fd);
  }
  EXPECT_EQ(cut_off, 1u);
}

// Whether the server has closed the connection for good (a reset, as after an eviction), rather
// than only shut its side for sending while it reads and drops what comes (lingering): bytes
// sent to a closed socket are answered with a reset, which fails the next send.
bool closed_by_server(connection& client) {
  client.send("x");
  std::this_thread::sleep_for(100ms);
  return !client.send("y");
}

// A connection lingering after its answer (answered, it only reads and drops what the client
// still sends, for up to 2 s) is displaced like an idle one: connections answered 400 do not
// keep newcomers out. (They did: every newcomer was reset until the lingering ended.)
TEST_F(protocol_test, at_the_limit_a_connection_lingering_after_its_answer_is_displaced) {
  start({{"HELLO_THREADS", "1"}, {"HELLO_MAX_CONNECTIONS", "4"}});
  std::vector<std::unique_ptr<connection>> lingering;
  for (int i = 0; i < 4; ++i) {
    lingering.push_back(std::make_unique<connection>(port));
    ASSERT_TRUE(lingering.back()->send("GARBAGE\r\n\r\n"));
    ASSERT_NE(lingering.back()->receive_until("\r\n\r\n", 2s).find(" 400 Bad Request\r\n"),
              std::string::npos);
    std::this_thread::sleep_for(20ms);
  }
  const auto begun = steady_clock::now();
  EXPECT_EQ(test_support::send_request(port, "GET", "/newcomer").status, 200);
  EXPECT_LT(since(begun), 1000ms) << "served only once a connection ended its linger";
  EXPECT_TRUE(closed_by_server(*lingering.front())) << "the one lingering longest goes";
  for (std::size_t i = 1; i < lingering.size(); ++i) {
    EXPECT_FALSE(closed_by_server(*lingering[i])) << "connection " << i;
  }
}

// A connection may make HELLO_MAX_REQUESTS_PER_CONNECTION requests: the last is answered with
// "Connection: close", and requests pipelined after it are not taken up.
TEST_F(protocol_test, the_last_request_a_connection_may_make_is_answered_with_a_close) {
  start({{"HELLO_MAX_REQUESTS_PER_CONNECTION", "3"}});
  connection client(port);
  std::string requests;
  for (int i = 1; i <= 5; ++i) requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.send(requests));
  const connection::received_bytes answers = client.receive_until_closed(3s);
  EXPECT_TRUE(answers.closed);
  EXPECT_EQ(count_of(answers.bytes, "HTTP/1.1 200 OK\r\n"), 3u) << answers.bytes;
  EXPECT_EQ(count_of(answers.bytes, "\r\nConnection: close\r\n"), 1u) << answers.bytes;
  EXPECT_GT(answers.bytes.find("\r\nConnection: close\r\n"), answers.bytes.rfind("HTTP/1.1 200"));
  EXPECT_EQ(posted_texts(3), (std::vector<std::string>{"Serviced a GET request for /r1",
                                                       "Serviced a GET request for /r2",
                                                       "Serviced a GET request for /r3"}));
  EXPECT_EQ(test_support::wait_for_service_lines(log, 4, 200ms).size(), 3u) << "no fourth";
}

// ---- Memory for request bodies: a budget for the process, and clients that wait for it. ----

// Eight uploads of 1,000 bytes against a budget of 4,096 bytes: four bodies are read at a time;
// the others wait, holding no share, and are read once the first are answered and freed. A client
// that expects "100 Continue" gets it only once its body can be read; one that sends its body
// regardless waits for the reading. (Before the budget all eight were read at once.)
struct body_case {
  const char* name;
  std::string header;  // ends with the empty line
  std::string body;    // as sent on the wire
  bool expects_continue;
};

void PrintTo(const body_case& c, std::ostream* out) { *out << c.name; }

class body_memory_test : public protocol_test, public testing::WithParamInterface<body_case> {};

TEST_P(body_memory_test, bodies_beyond_the_budget_wait_and_are_all_served) {
  const body_case& c = GetParam();
  start({{"HELLO_MAX_BODY_MEMORY_BYTES", "4096"}, {"HELLO_BODY_TIMEOUT_MS", "5000"}});
  constexpr std::size_t uploads = 8;
  std::vector<std::unique_ptr<connection>> clients;
  for (std::size_t i = 0; i < uploads; ++i) {
    clients.push_back(std::make_unique<connection>(port));
    // Half the body now (for those that do not wait for "100 Continue"), the rest later: every
    // connection that was granted its share holds part of a body when the budget is spent.
    ASSERT_TRUE(clients.back()->send(c.header +
                                     (c.expects_continue ? "" : c.body.substr(0, c.body.size() / 2))));
  }
  std::this_thread::sleep_for(300ms);
  if (c.expects_continue) {
    std::size_t continued = 0;
    for (const auto& each : clients) {
      if (each->receive_until("\r\n\r\n", 50ms) == "HTTP/1.1 100 Continue\r\n\r\n") ++continued;
    }
    EXPECT_EQ(continued, 4u) << "bodies granted while four are held";
  }
  std::size_t served = 0;
  for (const auto& each : clients) {
    ASSERT_TRUE(each->send(c.expects_continue ? c.body : c.body.substr(c.body.size() / 2)));
  }
  for (const auto& each : clients) {
    if (each->receive_until("Hello World!", 4s).find("HTTP/1.1 200 OK\r\n") != std::string::npos) {
      ++served;
    }
  }
  EXPECT_EQ(served, uploads);
  EXPECT_EQ(posted_texts(uploads).size(), uploads);
}

const std::string thousand_bytes(1000, 'b');

INSTANTIATE_TEST_SUITE_P(
    uploads, body_memory_test,
    testing::Values(
        body_case{"content_length", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
                  thousand_bytes, false},
        body_case{"content_length_expecting_continue",
                  "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                  "Expect: 100-continue\r\n\r\n",
                  thousand_bytes, true},
        // A chunked body may take the whole body limit (1,024 bytes here): so much is granted.
        body_case{"chunked_expecting_continue",
                  "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  "Expect: 100-continue\r\n\r\n",
                  "3e8\r\n" + thousand_bytes + "\r\n0\r\n\r\n", true}),
    [](const testing::TestParamInfo<body_case>& p) { return std::string(p.param.name); });

// One body larger than the whole budget is read when no other is held, rather than never.
TEST_F(protocol_test, a_body_larger_than_the_whole_budget_is_read_alone) {
  start({{"HELLO_MAX_BODY_MEMORY_BYTES", "1024"}, {"HELLO_MAX_BODY_BYTES", "8192"}});
  const auto reply = test_support::send_request(port, "POST", "/large", std::string(5000, 'l'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Hello World!");
}

// ---- Stopping: refuse new clients at once, answer what comes before the deadline. ----------

TEST_F(protocol_test, shutdown_with_no_connection_returns_at_once) {
  start();
  const auto begun = steady_clock::now();
  EXPECT_TRUE(module.shutdown());
  EXPECT_LT(since(begun), 200ms);
}

TEST_F(protocol_test, shutdown_refuses_newcomers_and_answers_a_request_on_an_idle_connection) {
  start();
  connection idle(port);
  ASSERT_TRUE(idle.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.receive_until("Hello World!", 2s).find("200 OK"), std::string::npos);
  const auto begun = steady_clock::now();
  auto stopping = std::async(std::launch::async, [this] { return module.shutdown(); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(test_support::accepts_connections(port));
  ASSERT_TRUE(idle.send("POST /during HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  const connection::received_bytes answer = idle.receive_until_closed(2s);
  EXPECT_TRUE(answer.closed);
  const test_support::http_reply reply = test_support::parse_reply(answer.bytes);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("connection"), "close");
  EXPECT_TRUE(stopping.get());
  EXPECT_LT(since(begun), 600ms) << "nothing left to wait for once the request is answered";
  EXPECT_EQ(posted_texts(2), (std::vector<std::string>{"Serviced a GET request for /before",
                                                       "Serviced a POST request for /during"}));
}

TEST_F(protocol_test, shutdown_finishes_a_request_that_was_half_received) {
  start();
  connection client(port);
  ASSERT_TRUE(client.send("PUT /half HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nhal"));
  std::this_thread::sleep_for(50ms);
  auto stopping = std::async(std::launch::async, [this] { return module.shutdown(); });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.send("f!!"));
  const connection::received_bytes answer = client.receive_until_closed(2s);
  EXPECT_NE(answer.bytes.find("HTTP/1.1 200 OK"), std::string::npos) << answer.bytes;
  EXPECT_NE(answer.bytes.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(stopping.get());
}

TEST_F(protocol_test, shutdown_closes_what_is_left_at_the_drain_deadline) {
  start();
  connection idle(port);
  connection half(port);
  ASSERT_TRUE(half.send("GET /never-finished HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  const auto begun = steady_clock::now();
  EXPECT_TRUE(module.shutdown());
  EXPECT_GE(since(begun), 550ms);
  EXPECT_LE(since(begun), 1300ms);
  EXPECT_TRUE(idle.receive_until_closed(500ms).closed);
  EXPECT_TRUE(half.receive_until_closed(500ms).closed);
}

// ---- A module built with the kit: a listener of its own on the engine, with its handlers. ---

class kit_listener_test : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HELLO_THREADS", "2", 1);
    port = test_support::pick_free_port();
    listener.emplace("http://127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    if (opened) listener->close().wait();
    listener.reset();
    unsetenv("HELLO_THREADS");
  }
  void open() {
    engine.open(*listener).wait();
    opened = true;
  }

  int port = 0;
  actors::log::capture log;
  // Declared before the listener, so that it outlives it.
  hello_service::listener_engine engine;
  std::optional<web::http::experimental::listener::http_listener> listener;
  bool opened = false;
};

// A listener that handles TRACE itself still gets it: only the library's echo is gone.
TEST_F(kit_listener_test, a_listener_with_its_own_trace_handler_gets_trace) {
  listener->support(web::http::methods::TRCE, [](web::http::http_request request) {
    request.reply(web::http::status_codes::OK, "traced by the handler");
  });
  open();
  const test_support::http_reply reply = test_support::send_request(port, "TRACE", "/t");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "traced by the handler");
}

// A listener with a handler for every method gets TRACE there, as it gets any other method it
// has no handler of its own for.
TEST_F(kit_listener_test, a_listener_with_a_handler_for_all_methods_gets_trace_there) {
  listener->support([](web::http::http_request request) {
    request.reply(web::http::status_codes::OK, "every method: " + request.method());
  });
  open();
  const test_support::http_reply reply = test_support::send_request(port, "TRACE", "/t");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "every method: TRACE");
}

// A chunked body's trailer fields never join the header the handler sees: a Host there would
// pass every check the header had. (Beast refuses a Content-Length in a trailer itself: 400.)
TEST_F(kit_listener_test, trailer_fields_do_not_reach_the_handler_as_header_fields) {
  listener->support(web::http::methods::POST, [](web::http::http_request request) {
    std::string seen = "Host=" + request.headers()["Host"];
    seen += request.headers().has("X-Late") ? " X-Late=present" : " X-Late=absent";
    request.reply(web::http::status_codes::OK, seen + " body=" + request.extract_string(true).get());
  });
  open();
  const auto answer = test_support::exchange(
      port,
      "POST /t HTTP/1.1\r\nHost: good\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\nHost: evil\r\nX-Late: 1\r\n\r\n");
  ASSERT_TRUE(answer);
  const test_support::http_reply reply = test_support::parse_reply(*answer);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Host=good X-Late=absent body=hello");
}

// What a handler's reply may put on the wire: a final status, field names that are tokens, and
// values and a reason phrase without CR, LF or NUL, which would let the handler's text end a
// line (response splitting: "X-Echo: a\r\nSet-Cookie: injected=1" would make a second field).
// Anything else is answered 500, and the connection closed.
struct reply_case {
  const char* name;
  std::function<web::http::http_response()> reply;
  int status;  // what the client gets
};

web::http::http_response with_status(web::http::status_code status) {
  return web::http::http_response(status);
}

web::http::http_response with_reason(const std::string& reason) {
  web::http::http_response reply(web::http::status_codes::OK);
  reply.set_reason_phrase(reason);
  return reply;
}

web::http::http_response with_field(const std::string& name, const std::string& value) {
  web::http::http_response reply(web::http::status_codes::OK);
  reply.headers().add(name, value);
  return reply;
}

class reply_check_test : public kit_listener_test,
                         public testing::WithParamInterface<reply_case> {};

TEST_P(reply_check_test, a_reply_that_http_cannot_carry_is_answered_500) {
  const reply_case& c = GetParam();
  listener->support(web::http::methods::GET,
                    [&c](web::http::http_request request) { request.reply(c.reply()); });
  open();
  connection client(port);
  ASSERT_TRUE(client.send("GET /reply HTTP/1.1\r\nHost: x\r\n\r\n"));
  const connection::received_bytes answer = client.receive_until_closed(c.status == 500 ? 3s : 300ms);
  ASSERT_FALSE(answer.bytes.empty()) << "no answer";
  EXPECT_EQ(answer.bytes.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer.bytes;
  EXPECT_EQ(answer.closed, c.status == 500) << answer.bytes;
  EXPECT_EQ(answer.bytes.find("injected"), std::string::npos) << answer.bytes;
}

INSTANTIATE_TEST_SUITE_P(
    replies, reply_check_test,
    testing::Values(
        reply_case{"status_0", [] { return with_status(0); }, 500},
        reply_case{"status_42", [] { return with_status(42); }, 500},
        reply_case{"status_100", [] { return with_status(100); }, 500},
        reply_case{"status_101", [] { return with_status(101); }, 500},
        reply_case{"status_199", [] { return with_status(199); }, 500},
        reply_case{"status_200", [] { return with_status(200); }, 200},
        reply_case{"status_599", [] { return with_status(599); }, 599},
        reply_case{"status_600", [] { return with_status(600); }, 500},
        reply_case{"status_999", [] { return with_status(999); }, 500},
        reply_case{"reason_with_crlf", [] { return with_reason("OK\r\nSet-Cookie: injected=1"); },
                   500},
        reply_case{"reason_with_lf", [] { return with_reason("OK\nSet-Cookie: injected=1"); }, 500},
        reply_case{"reason_with_nul", [] { return with_reason(std::string("O\0K", 3)); }, 500},
        reply_case{"reason_of_words", [] { return with_reason("Quite all right"); }, 200},
        reply_case{"value_with_crlf",
                   [] { return with_field("X-Echo", "a\r\nSet-Cookie: injected=1"); }, 500},
        reply_case{"value_with_cr", [] { return with_field("X-Echo", "a\rSet-Cookie: injected=1"); },
                   500},
        reply_case{"value_with_lf", [] { return with_field("X-Echo", "a\nSet-Cookie: injected=1"); },
                   500},
        reply_case{"value_with_nul", [] { return with_field("X-Echo", std::string("a\0b", 3)); },
                   500},
        reply_case{"value_with_tab_and_utf_8", [] { return with_field("X-Echo", "a\tb \xC3\xA9"); },
                   200},
        reply_case{"name_with_a_space", [] { return with_field("X Echo", "a"); }, 500},
        reply_case{"name_with_a_colon", [] { return with_field("X-Echo:", "a"); }, 500},
        reply_case{"name_with_crlf", [] { return with_field("Set-Cookie: injected=1\r\nX", "a"); },
                   500},
        reply_case{"empty_name", [] { return with_field("", "a"); }, 500},
        reply_case{"name_of_token_characters", [] { return with_field("X-!#$%&'*+.^_`|~9", "a"); },
                   200}),
    [](const testing::TestParamInfo<reply_case>& p) { return std::string(p.param.name); });

// The engine says why in its warning line. Its warnings of a kind come a second apart at most,
// so the test first lets a second pass.
TEST_F(kit_listener_test, the_engine_warning_says_why_a_reply_was_answered_500) {
  listener->support(web::http::methods::GET, [](web::http::http_request request) {
    request.reply(with_field("X-Echo", "a\r\nSet-Cookie: injected=1"));
  });
  open();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(test_support::send_request(port, "GET", "/").status, 500);
  const std::string expected =
      "http: answered 500 Internal Server Error to 127.0.0.1 and closed the connection: the reply "
      "cannot be sent: the value of its header X-Echo holds a CR, LF or NUL";
  bool found = false;
  const auto limit = steady_clock::now() + 2s;
  while (!found && steady_clock::now() < limit) {
    for (const std::string& line : log.lines()) {
      // It may go on to count the lines of its kind left out since the last one.
      found = found || (test_support::is_engine_warning(line) &&
                        test_support::posted_text(line).rfind(expected, 0) == 0);
    }
    if (!found) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found) << "no warning: " << expected;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("injected"), std::string::npos) << line;
  }
}

}  // namespace
