// https:// listeners on the engine, through real clients: curl, openssl s_client and Python's
// ssl, and a small OpenSSL client of the test's own where the test must see what the client saw
// (the certificate it got, whether the session was resumed). Certificates are made at build time
// (tests/CMakeLists.txt): "tls-test-a" and "tls-test-b" (ECDSA P-256), "tls-test-rsa" (RSA 2048).
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "support/child_process.h"
#include "support/network.h"
#include "support/tls_connection.h"

#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_listener.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using web::http::http_request;
using web::http::methods;
using web::http::status_codes;
using web::http::experimental::listener::http_listener;
using web::http::experimental::listener::http_listener_config;

std::string certificate(const std::string& name) { return std::string(TLS_TEST_DIR) + "/" + name + ".pem"; }
std::string key(const std::string& name) { return std::string(TLS_TEST_DIR) + "/" + name + ".key"; }

// Loads the pair named `name`.
std::function<void(boost::asio::ssl::context&)> loading(const std::string& name) {
  return [name](boost::asio::ssl::context& context) {
    context.use_certificate_chain_file(certificate(name));
    context.use_private_key_file(key(name), boost::asio::ssl::context::pem);
  };
}

// What one connection of the test's own client saw.
struct tls_visit {
  bool handshake_done = false;
  std::string peer_name;  // the certificate's common name
  std::string version;    // "TLSv1.2", "TLSv1.3"
  bool resumed = false;
  std::string received;   // every byte read until the server closed or the time ran out
  bool close_notify = false;  // the server ended with close_notify (a clean TLS close)
};

struct ssl_context_free {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct ssl_free {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct session_free {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using kept_session = std::unique_ptr<SSL_SESSION, session_free>;

// A blocking TLS client: connects to 127.0.0.1:port, shakes hands (offering `alpn` when given,
// resuming `resume` when given), sends `request`, and reads until the server closes.
tls_visit visit(int port, const std::string& request, int version = 0,
                kept_session* resume = nullptr, const std::string& alpn = "",
                std::chrono::milliseconds limit = 5s) {
  const test_support::sigpipe_held no_sigpipe;  // OpenSSL writes to a socket the server may close
  tls_visit seen;
  std::unique_ptr<SSL_CTX, ssl_context_free> context(SSL_CTX_new(TLS_client_method()));
  if (version != 0) {
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
  }
  std::optional<test_support::connection> connected;
  try {
    connected.emplace(port);
  } catch (const test_support::connect_error&) {
    return seen;  // refused
  }
  test_support::connection& socket = *connected;
  timeval timeout{static_cast<time_t>(limit.count() / 1000),
                  static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(socket.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), socket.descriptor());
  if (!alpn.empty()) {
    const std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (resume != nullptr && *resume) SSL_set_session(ssl.get(), resume->get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return seen;
  }
  seen.handshake_done = true;
  seen.version = SSL_get_version(ssl.get());
  seen.resumed = SSL_session_reused(ssl.get()) == 1;
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    seen.peer_name = name;
    X509_free(peer);
  }
  if (!request.empty()) SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  char buffer[4096];
  for (;;) {
    const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got > 0) {
      seen.received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    seen.close_notify = SSL_get_error(ssl.get(), got) == SSL_ERROR_ZERO_RETURN;
    break;
  }
  // TLS 1.3 tickets arrive after the handshake: the session is taken once they are read. A
  // connection freed without its shutdown would make its session unresumable.
  SSL_shutdown(ssl.get());
  if (resume != nullptr) resume->reset(SSL_get1_session(ssl.get()));
  ERR_clear_error();
  return seen;
}

// Shakes hands, sends `request` and closes the socket at once, reading nothing.
void send_and_leave(int port, const std::string& request) {
  const test_support::sigpipe_held no_sigpipe;
  std::unique_ptr<SSL_CTX, ssl_context_free> context(SSL_CTX_new(TLS_client_method()));
  test_support::connection socket(port);
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), socket.descriptor());
  if (SSL_connect(ssl.get()) == 1) {
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  }
  ERR_clear_error();
}

// The value of the metrics line that begins with `series` (a name with its labels); -1 without one.
long long metric(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

const std::string get_and_close = "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

class tls_test : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HELLO_HEADER_TIMEOUT_MS", "700", 1);
    engine::use_as_library_server(engine);
    port = test_support::pick_free_port();
  }
  void TearDown() override {
    if (listener) {
      const pplx::task<void> closing = listener->close();
      if (closing != pplx::task<void>()) closing.wait();
    }
    listener.reset();
    unsetenv("HELLO_HEADER_TIMEOUT_MS");
  }
  // An https:// listener that answers GET with "secure " and its path.
  void open_https(std::function<void(boost::asio::ssl::context&)> configure) {
    http_listener_config config;
    if (configure) config.set_ssl_context_callback(std::move(configure));
    listener.emplace("https://127.0.0.1:" + std::to_string(port), config);
    listener->support(methods::GET, [](http_request r) {
      r.reply(status_codes::OK, "secure " + r.relative_uri().path());
    });
    // The library forgets the engine when its last listener closes, or fails to open.
    engine::use_as_library_server(engine);
    listener->open().wait();
  }
  std::string url(const std::string& path = "/tls") {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  // Runs a client program to its end (10 s at most); its standard output.
  static std::string run(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = "", int* exit_code = nullptr) {
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" < \"$INPUT\""};
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::string input_path = test_support::temporary_path("input");
    {
      FILE* file = std::fopen(input_path.c_str(), "w");
      std::fwrite(input.data(), 1, input.size(), file);
      std::fclose(file);
    }
    setenv("INPUT", input_path.c_str(), 1);
    test_support::child_process client("/bin/sh", all);
    const auto status = client.wait_for_exit(10s);
    if (exit_code != nullptr) *exit_code = status ? status->code : -1;
    return client.standard_output() + client.standard_error();
  }

  engine::server engine;
  int port = 0;
  std::optional<http_listener> listener;
};

TEST_F(tls_test, curl_gets_answers_over_one_kept_alive_connection) {
  open_https(loading("tls-test-a"));
  const std::string out = run("curl", {"-sS", "--insecure", "--http1.1", "-w", " connects=%{num_connects}\n",
                                       url("/one"), url("/two")});
  EXPECT_NE(out.find("secure /one connects=1"), std::string::npos) << out;
  EXPECT_NE(out.find("secure /two connects=0"), std::string::npos) << out;
}

// TLS 1.2 and 1.3 are served; each resumes a session the first connection left.
TEST_F(tls_test, openssl_s_client_each_version_and_its_resumption) {
  open_https(loading("tls-test-a"));
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string session = test_support::temporary_path("session" + version);
    const std::vector<std::string> common = {"s_client", version, "-connect",
                                             "127.0.0.1:" + std::to_string(port), "-ign_eof"};
    auto first_arguments = common;
    first_arguments.insert(first_arguments.end(), {"-sess_out", session});
    const std::string first = run("openssl", first_arguments, get_and_close);
    EXPECT_NE(first.find("secure /tls"), std::string::npos) << first;
    EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
    auto second_arguments = common;
    second_arguments.insert(second_arguments.end(), {"-sess_in", session});
    const std::string second = run("openssl", second_arguments, get_and_close);
    EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << second;
    EXPECT_NE(second.find("secure /tls"), std::string::npos) << second;
  }
  int code = 0;
  const std::string old = run("openssl", {"s_client", "-tls1_1", "-connect",
                                          "127.0.0.1:" + std::to_string(port)}, "", &code);
  EXPECT_NE(code, 0) << old;
}

// Three requests in one write, three answers in order; ALPN settles on http/1.1; the close is a
// TLS close (close_notify), which Python reports as a clean end of the stream.
TEST_F(tls_test, python_pipelines_and_sees_close_notify) {
  open_https(loading("tls-test-a"));
  const std::string script = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.set_alpn_protocols(["h2", "http/1.1"])
raw = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
tls = context.wrap_socket(raw, suppress_ragged_eofs=False)
print("alpn", tls.selected_alpn_protocol())
tls.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
data = b""
try:
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            print("clean close")
            break
        data += chunk
except ssl.SSLEOFError:
    print("no close_notify")
print(data.decode())
)";
  const std::string out = run("python3", {"-c", script, std::to_string(port)});
  EXPECT_NE(out.find("alpn http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("clean close"), std::string::npos) << out;
  const auto a = out.find("secure /a"), b = out.find("secure /b"), c = out.find("secure /c");
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(tls_test, a_client_offering_only_h2_gets_an_alert_at_once) {
  open_https(loading("tls-test-a"));
  const auto started = std::chrono::steady_clock::now();
  const tls_visit seen = visit(port, get_and_close, 0, nullptr, "h2");
  EXPECT_FALSE(seen.handshake_done);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  int code = 0;
  const std::string out = run("openssl", {"s_client", "-alpn", "h2", "-connect",
                                          "127.0.0.1:" + std::to_string(port)}, "", &code);
  EXPECT_NE(out.find("no application protocol"), std::string::npos) << out;
  EXPECT_EQ(metric(engine.metrics_text(), "hello_service_tls_handshakes_total{result=\"failed\"}"),
            2);
}

TEST_F(tls_test, plain_http_to_the_tls_port_gets_400_and_a_close) {
  open_https(loading("tls-test-a"));
  test_support::connection client(port);
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto got = client.receive_until_closed(3s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got.bytes;
  EXPECT_NE(got.bytes.find("plain HTTP"), std::string::npos) << got.bytes;
}

// A client that opens a handshake and sends no more is closed at the header's deadline.
// Answers written to a client that has gone fail with EPIPE: no SIGPIPE, which would end this
// process (it does not ignore the signal, as a program using the kit need not).
TEST_F(tls_test, a_client_gone_before_its_answers_costs_no_signal) {
  open_https(loading("tls-test-a"));
  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 10; ++i) send_and_leave(port, pipelined);
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(visit(port, get_and_close).received.find("secure /tls"), std::string::npos);
}

TEST_F(tls_test, a_stalled_handshake_is_closed_at_the_header_deadline) {
  open_https(loading("tls-test-a"));
  test_support::connection client(port);
  client.send(std::string("\x16\x03\x01\x00\xff", 5));
  const auto started = std::chrono::steady_clock::now();
  const auto got = client.receive_until_closed(5s);
  EXPECT_TRUE(got.closed);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 2500ms);
  // The port serves on.
  EXPECT_NE(visit(port, get_and_close).received.find("secure /tls"), std::string::npos);
}

TEST_F(tls_test, both_key_types_and_the_resumption_the_own_client_sees) {
  for (const std::string name : {"tls-test-a", "tls-test-rsa"}) {
    SCOPED_TRACE(name);
    port = test_support::pick_free_port();
    open_https(loading(name));
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      kept_session session;
      const tls_visit first = visit(port, get_and_close, version, &session);
      EXPECT_EQ(first.peer_name, name);
      EXPECT_FALSE(first.resumed);
      EXPECT_TRUE(first.close_notify);
      EXPECT_NE(first.received.find("secure /tls"), std::string::npos) << first.received;
      const tls_visit second = visit(port, get_and_close, version, &session);
      EXPECT_TRUE(second.resumed) << first.version;
      EXPECT_NE(second.received.find("secure /tls"), std::string::npos);
    }
    listener->close().wait();
    listener.reset();
  }
  // Each pair above: a full handshake, then a resumed one.
  const std::string metrics = engine.metrics_text();
  EXPECT_EQ(metric(metrics, "hello_service_tls_handshakes_total{result=\"full\"}"), 4) << metrics;
  EXPECT_EQ(metric(metrics, "hello_service_tls_handshakes_total{result=\"resumed\"}"), 4);
  EXPECT_EQ(metric(metrics, "hello_service_tls_handshakes_total{result=\"failed\"}"), 0);
}

// The ticket a client holds for its next connection; empty without one.
std::string ticket_of(const kept_session& session) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (session) SSL_SESSION_get0_ticket(session.get(), &data, &size);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// TLS 1.3 clients use a ticket once (RFC 8446, C.4), as browsers and OpenSSL's own do: each
// resumed connection brings a new ticket, for the client's next connection to resume with.
TEST_F(tls_test, each_tls13_resumption_brings_the_ticket_for_the_next) {
  open_https(loading("tls-test-a"));
  kept_session session;
  ASSERT_FALSE(visit(port, get_and_close, TLS1_3_VERSION, &session).resumed);
  for (int connection = 2; connection <= 4; ++connection) {
    SCOPED_TRACE(connection);
    const std::string used = ticket_of(session);
    ASSERT_FALSE(used.empty());
    const tls_visit resumed = visit(port, get_and_close, TLS1_3_VERSION, &session);
    EXPECT_TRUE(resumed.resumed);
    EXPECT_NE(resumed.received.find("secure /tls"), std::string::npos) << resumed.received;
    EXPECT_NE(ticket_of(session), used);
  }
}

struct refused_context {
  const char* name;
  std::function<void(boost::asio::ssl::context&)> configure;
  const char* reason;
};

TEST_F(tls_test, open_fails_with_the_reason_and_the_port_stays_closed) {
  const std::vector<refused_context> cases = {
      {"no callback", nullptr, "has no SSL context callback"},
      {"a throwing callback",
       [](boost::asio::ssl::context&) { throw std::runtime_error("no such file: cert.pem"); },
       "failed: no such file: cert.pem"},
      {"no certificate", [](boost::asio::ssl::context&) {}, "loaded no certificate"},
      {"a key of another certificate",
       [](boost::asio::ssl::context& context) {
         context.use_certificate_chain_file(certificate("tls-test-a"));
         context.use_private_key_file(key("tls-test-b"), boost::asio::ssl::context::pem);
       },
       "key values mismatch"},
      {"a certificate without its key",
       [](boost::asio::ssl::context& context) {
         context.use_certificate_chain_file(certificate("tls-test-a"));
       },
       "no private key for its certificate"},
  };
  for (const refused_context& each : cases) {
    SCOPED_TRACE(each.name);
    try {
      open_https(each.configure);
      ADD_FAILURE() << "opened";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(each.reason), std::string::npos) << error.what();
    }
    EXPECT_FALSE(test_support::accepts_connections(port));
    listener.reset();
  }
}

// A listener that closes drains its TLS connections as plain ones: a request that arrives during
// the drain is answered with "Connection: close", and the connection ends with close_notify.
TEST_F(tls_test, a_closing_listener_answers_with_a_close_then_close_notify) {
  const test_support::sigpipe_held no_sigpipe;
  setenv("HELLO_DRAIN_TIMEOUT_MS", "2000", 1);
  open_https(loading("tls-test-a"));
  unsetenv("HELLO_DRAIN_TIMEOUT_MS");
  std::unique_ptr<SSL_CTX, ssl_context_free> context(SSL_CTX_new(TLS_client_method()));
  test_support::connection socket(port);
  timeval timeout{5, 0};
  setsockopt(socket.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), socket.descriptor());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const auto read_until = [&](const std::string& marker) {
    std::string got;
    char buffer[4096];
    while (got.find(marker) == std::string::npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  const std::string first = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
  SSL_write(ssl.get(), first.data(), static_cast<int>(first.size()));
  EXPECT_EQ(read_until("secure /one").find("Connection: close"), std::string::npos);
  std::thread closing([&] { listener->close().wait(); });
  std::this_thread::sleep_for(300ms);
  const std::string second = "GET /two HTTP/1.1\r\nHost: x\r\n\r\n";
  SSL_write(ssl.get(), second.data(), static_cast<int>(second.size()));
  const std::string answer = read_until("secure /two");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  char byte;
  EXPECT_EQ(SSL_get_error(ssl.get(), SSL_read(ssl.get(), &byte, 1)), SSL_ERROR_ZERO_RETURN);
  ERR_clear_error();
  closing.join();
  listener.reset();
}

// A client that pipelines over TLS and never reads is not read from once its answers back up, and
// is closed at the send deadline, as a plain one.
TEST_F(tls_test, a_pipelining_client_that_never_reads_is_closed_at_the_send_deadline) {
  const test_support::sigpipe_held no_sigpipe;
  setenv("HELLO_SEND_TIMEOUT_MS", "1000", 1);
  open_https(loading("tls-test-a"));
  unsetenv("HELLO_SEND_TIMEOUT_MS");
  std::unique_ptr<SSL_CTX, ssl_context_free> context(SSL_CTX_new(TLS_client_method()));
  test_support::connection socket(port);
  const int small = 16 * 1024;
  setsockopt(socket.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), socket.descriptor());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  std::string pipelined;
  for (int i = 0; i < 256; ++i) pipelined += "GET /never-read HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  // Writes until the server stops reading (the socket stays full for half a second).
  timeval timeout{0, 500'000};
  setsockopt(socket.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::size_t written = 0;
  while (std::chrono::steady_clock::now() - started < 10s) {
    if (SSL_write(ssl.get(), pipelined.data(), static_cast<int>(pipelined.size())) <= 0) break;
    written += pipelined.size();
  }
  ERR_clear_error();
  EXPECT_LT(written, std::size_t{64} << 20) << "the server read on without the client reading";
  // The server's end: a FIN or a reset, seen without reading what it sent.
  pollfd watched{socket.descriptor(), POLLRDHUP, 0};
  ASSERT_EQ(poll(&watched, 1, 5000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_NE(watched.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
  // The port serves on.
  EXPECT_NE(visit(port, get_and_close).received.find("secure /tls"), std::string::npos);
}

// A restart in place with a new certificate, under load: every client is served, those before
// the restart with the old certificate, those after it with the new one.
TEST_F(tls_test, a_restart_rotates_the_certificate_and_refuses_no_client) {
  open_https(loading("tls-test-a"));
  std::atomic<bool> stop{false};
  std::atomic<bool> rotated{false};
  std::mutex mutex;
  std::size_t served = 0, failed = 0, new_after = 0, old_after = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        const bool after = rotated;
        const tls_visit seen = visit(port, get_and_close);
        std::lock_guard lock(mutex);
        if (seen.received.find("secure /tls") == std::string::npos) {
          ++failed;
          continue;
        }
        ++served;
        if (after && seen.peer_name == "tls-test-b") ++new_after;
        if (after && seen.peer_name == "tls-test-a") ++old_after;
      }
    });
  }
  // Each side of the restart lasts its time and, where a sanitizer build on a busy machine makes
  // handshakes slow, until its clients were served enough, up to a bound.
  const auto counted = [&](std::size_t& count, std::size_t wanted, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex);
        if (count > wanted) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  std::this_thread::sleep_for(300ms);
  counted(served, 10, 5s);
  engine.keep_ports_for_restart();
  listener->close().wait();
  listener.reset();
  open_https(loading("tls-test-b"));
  engine.finish_restart();
  rotated = true;
  std::this_thread::sleep_for(500ms);
  counted(new_after, 20, 10s);
  stop = true;
  for (auto& each : clients) each.join();
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(served, 20u);
  EXPECT_GT(new_after, 10u);
  EXPECT_EQ(old_after, 0u);
}

// The secure defaults: no protocol below TLS 1.2, no cipher outside the intermediate list.
TEST_F(tls_test, old_protocols_and_weak_ciphers_are_refused) {
  open_https(loading("tls-test-rsa"));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct attempt {
    std::vector<std::string> arguments;
    bool served;
  };
  const std::vector<attempt> attempts = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
      {{"-tls1", "-cipher", "ALL:@SECLEVEL=0"}, false},
  };
  for (const attempt& each : attempts) {
    SCOPED_TRACE(each.arguments[2]);
    std::vector<std::string> arguments = {"s_client", "-ign_eof", "-connect", address};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    const std::string out = run("openssl", arguments, get_and_close);
    EXPECT_EQ(out.find("secure /tls") != std::string::npos, each.served) << out;
  }
}

// A TLS connection idle after its answer keeps OpenSSL's connection and session state, but no
// read or write buffer (OpenSSL's are released while empty, the engine's given back). Measured
// from outside, on a server process of its own: about 16 KB each for 800 (nginx's worker: 16 KB),
// 25 KB with OpenSSL's buffers held. Each is still served afterwards.
TEST(tls_idle_test, an_idle_tls_connection_holds_no_buffers_and_is_served_again) {
#ifdef HELLO_SANITIZED
  constexpr std::size_t idle_count = 200;  // no figure asserted, only the serving again
#else
  constexpr std::size_t idle_count = 800;
#endif
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < idle_count + 100) GTEST_SKIP() << "the open-file limit is too low";
  const int port = test_support::pick_free_port();
  test_support::child_process server(HTTPS_SERVER, {std::to_string(port), certificate("tls-test-a"),
                                                    key("tls-test-a")});
  ASSERT_TRUE(test_support::wait_until_serving(port)) << server.standard_error();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(visit(port, get_and_close).close_notify);
  std::this_thread::sleep_for(300ms);
  const long resident_before = test_support::resident_kib(server.pid());

  std::unique_ptr<SSL_CTX, ssl_context_free> context(SSL_CTX_new(TLS_client_method()));
  struct idle_client {
    std::unique_ptr<test_support::connection> socket;
    std::unique_ptr<SSL, ssl_free> ssl;
  };
  // Asks on `client` and reads until its whole answer came: true when it did.
  const auto served = [](idle_client& client) {
    const std::string request = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(client.ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    char buffer[1024];
    while (answer.find("\r\n\r\nsecure") == std::string::npos) {
      const int got = SSL_read(client.ssl.get(), buffer, sizeof buffer);
      if (got <= 0) return false;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  };
  std::vector<idle_client> clients(idle_count);
  std::size_t answered = 0;
  for (idle_client& client : clients) {
    client.socket = std::make_unique<test_support::connection>(port);
    timeval timeout{5, 0};
    setsockopt(client.socket->descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    client.ssl.reset(SSL_new(context.get()));
    SSL_set_fd(client.ssl.get(), client.socket->descriptor());
    if (SSL_connect(client.ssl.get()) == 1 && served(client)) ++answered;
  }
  EXPECT_EQ(answered, idle_count);
  // Past the second in which a worker keeps read buffers for its busy connections.
  std::this_thread::sleep_for(1500ms);
  const long resident_idle = test_support::resident_kib(server.pid());
  const double per_connection =
      static_cast<double>(resident_idle - resident_before) * 1024 / idle_count;
  std::size_t served_again = 0;
  for (idle_client& client : clients) if (served(client)) ++served_again;
  EXPECT_EQ(served_again, idle_count);
  ERR_clear_error();
  std::printf("idle over TLS: %zu connections served once, then idle: resident %ld KiB before, "
              "%ld KiB with them (%.0f bytes each)\n",
              idle_count, resident_before, resident_idle, per_connection);
#ifndef HELLO_SANITIZED
  EXPECT_LT(per_connection, 20.0 * 1024);
#endif
  clients.clear();
  server.send_signal(SIGTERM);
  const auto status = server.wait_for_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << server.standard_error();
}

}  // namespace
