/*
 * Provides the client side of TCP and HTTP for tests, on blocking sockets whose reads are bounded
 * by poll. A connection is connected once its constructor returns, and closes its descriptor when
 * destroyed; the probes, exchange and send_request are built on it. Failing to get a socket and
 * failing to connect throw different types, and the helpers that turn a failure into false or
 * nothing catch only the second. Reads return whatever arrived by the limit, so parse_reply is
 * where an incomplete head is noticed.
 */
#include "network.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

sockaddr_in ipv4_address(const char* host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// Why socket() failed, naming an exhausted descriptor table as that: a test that runs out of
// descriptors must not read as a server that refuses its clients.
std::string socket_failure(int error, int port) {
  std::string text = "cannot open a client socket for port " + std::to_string(port) + ": " +
                     std::strerror(error);
  if (error == EMFILE) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    text += " (EMFILE: this process holds all the descriptors its soft limit of " +
            std::to_string(files.rlim_cur) + " allows)";
  } else if (error == ENFILE) {
    text += " (ENFILE: the system's table of open files is full)";
  }
  return text;
}

std::string lower_case(std::string text) {
  // The character goes through unsigned char because tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

namespace {

// Whether both an IPv4 and a dual-stack IPv6 socket may bind `port` on every interface: a
// server on "*" binds the second, which a socket on [::1]:port alone (another test's) refuses,
// though 0.0.0.0:port is free.
bool free_on_every_interface(int port) {
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any4 = ipv4_address("0.0.0.0", port);
  const bool v4_free =
      v4 >= 0 && ::bind(v4, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) == 0;
  // Closed before the IPv6 test: a dual-stack bind covers IPv4 as well and would collide with this
  // socket.
  if (v4 >= 0) ::close(v4);
  if (!v4_free) return false;
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) return true;  // no IPv6 here: nothing binds it either
  // Set explicitly, because the system's default may make IPv6 sockets IPv6-only, and the bind
  // would then say nothing about IPv4.
  const int dual_stack = 0;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(static_cast<std::uint16_t>(port));
  any6.sin6_addr = in6addr_any;
  const bool v6_free = ::bind(v6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) == 0;
  ::close(v6);
  return v6_free;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up on Linux): a port the kernel hands out for
// bind(0) is also one it may give a client socket of another test a moment later, before the
// server under test binds it.
int pick_free_port() {
  // The generator is shared by all threads of the process. The lock covers the draw alone; the
  // bind tests run outside it, so two callers can test at the same time.
  static std::mutex guard;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(10000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = [&] {
      const std::lock_guard<std::mutex> lock(guard);
      return below_ephemeral(random);
    }();
    if (free_on_every_interface(port)) return port;
  }
  throw std::runtime_error("cannot find a free port");
}

bool accepts_connections(int port, const char* host) {
  try {
    // The probe is closed at once without sending a byte, so the server sees a connection that
    // opens and ends empty.
    const connection probe(port, host);
    return true;
  } catch (const connect_error&) {
    return false;
  }
}

bool wait_until_serving(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tried before the deadline is looked at, so a server that is already up gives true even with a
  // limit of zero.
  while (!accepts_connections(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A colon in `host` marks an IPv6 address, here for the socket's family and below for the form of
// the address; the two tests must agree.
connection::connection(int port, const char* host)
    : fd_(::socket(std::strchr(host, ':') ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw socket_error(socket_failure(errno, port));
  int connected = -1;
  if (std::strchr(host, ':') != nullptr) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host, &address.sin6_addr);
    connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    const sockaddr_in address = ipv4_address(host, port);
    connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) {
    // Kept before close() can overwrite errno. The descriptor has to be closed here, as the
    // destructor does not run when the constructor throws.
    const int error = errno;
    ::close(fd_);
    throw connect_error(error == ECONNREFUSED
                            ? "connection to port " + std::to_string(port) + " refused"
                            : "cannot connect to port " + std::to_string(port) + ": " +
                                  std::strerror(error));
  }
}

connection::~connection() { ::close(fd_); }

bool connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string connection::receive_until(const std::string& marker,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string received;
  char buffer[4096];
  // An empty marker means no marker: find would match it at once, so it is tested first, and
  // receive_all relies on that. The search covers everything received, since a marker can be split
  // over two reads. Bytes that came after the marker are returned too.
  while (marker.empty() || received.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so an expired deadline has to be caught
    // here. Less than a millisecond left rounds down to 0 and ends the wait too.
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

connection::received_bytes connection::receive_until_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  received_bytes result;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return result;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as closed,
    // while the returns above leave `closed` false.
    if (n <= 0) {
      result.closed = true;
      return result;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> exchange(int port, const std::string& request,
                                    std::chrono::milliseconds limit, const char* host) {
  // Optional so that the connection can be made inside the try and still be used after it.
  std::optional<connection> client;
  try {
    client.emplace(port, host);
  } catch (const connect_error&) {
    return std::nullopt;
  }
  // The result is not looked at: a peer that answered and closed before taking the whole request
  // may have left bytes worth returning.
  client->send(request);
  return client->receive_all(limit);
}

http_reply parse_reply(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    throw std::runtime_error("not an HTTP/1.1 reply: " + raw.substr(0, 80));
  }
  http_reply reply;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  reply.status = std::stoi(raw.substr(9, 3));
  // Without headers this lands past head_end and the loop is skipped: "HTTP/1.1 200 OK" followed
  // by the blank line has head_end 15 and line_start 17.
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    // For the last header this finds head_end itself, as the blank line's marker starts with that
    // header's own line end.
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      // A header that occurs twice keeps its last value. Only spaces before the value are dropped.
      reply.headers[lower_case(line.substr(0, colon))] =
          value_start == std::string::npos ? "" : line.substr(value_start);
    }
    line_start = line_end + 2;
  }
  // Taken as it came: a chunked body keeps its chunk sizes, and Content-Length is not compared.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

http_reply send_request(int port, const std::string& method, const std::string& target,
                        const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close lets receive_all return at the end of the reply rather than at its
  // time limit.
  request += "Connection: close\r\n\r\n" + body;
  connection client(port);
  client.send(request);
  return parse_reply(client.receive_all());
}

unsigned data_segments_received(int descriptor) {
  // Zeroed first, because a kernel with a shorter tcp_info fills in only the fields it knows.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    throw socket_error(std::string("getsockopt(TCP_INFO): ") + std::strerror(errno));
  }
  return info.tcpi_data_segs_in;
}

}  // namespace test_support
