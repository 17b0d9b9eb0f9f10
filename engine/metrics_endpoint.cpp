// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The metrics endpoint.
#include "metrics_endpoint.h"

#include "engine/net/socket_address.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace engine {
namespace {

using clock = std::chrono::steady_clock;

// A scraper has this long to send its request and take its answer; then it is cut off.
constexpr std::chrono::seconds longest_scrape(5);
// A request longer than this is not a scrape.
constexpr std::size_t most_request_bytes = 8192;

// Returns a non-blocking socket that the caller must close, or throws when it cannot be created,
// bound or listened on.
int open_listening(const boost::asio::ip::tcp::endpoint& address) {
  const std::string where = net::to_string(address);
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw std::runtime_error("cannot serve the metrics on " + where + ": " + std::strerror(errno));
  }
  // SO_REUSEADDR lets a restarted process bind while connections of the previous one linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 wildcard address from also claiming the IPv4 port.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 ||
      ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot serve the metrics on " + where +
                             " (HELLO_METRICS_LISTEN): " + std::strerror(error));
  }
  return fd;
}

// Waits until `fd` is ready for `events` or `stop` is written, up to `until`. False when the
// time ran out, the endpoint stops, or the socket failed.
bool wait_for(int fd, short events, int stop, clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return false;
    pollfd watched[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    // The cast rounds down: with 2.7 ms left it gives 2, and polling for 3 avoids waking just
    // short of the deadline.
    const int ready = ::poll(watched, 2, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (watched[1].revents & POLLIN) != 0) return false;
    // An error or hang-up counts as ready, so that the caller's next recv or send reports it.
    return (watched[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

// Content-Length is the body's size even when the body is left out, as HTTP allows in the answer
// to a HEAD.
std::string answer(std::string_view status, std::string_view extra_headers, std::string_view type,
                   const std::string& body, bool with_body) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: ";
  text += type;
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += extra_headers;
  text += "Connection: close\r\n\r\n";
  if (with_body) text += body;
  return text;
}

}  // namespace

metrics_endpoint::metrics_endpoint(const boost::asio::ip::tcp::endpoint& address,
                                   std::function<std::string()> render)
    : render_(std::move(render)), port_(address.port()), listening_(open_listening(address)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run when the constructor throws, so the listening socket is closed
  // here.
  if (wake_ < 0) {
    const int error = errno;
    ::close(listening_);
    throw std::runtime_error(std::string("cannot serve the metrics: eventfd: ") +
                             std::strerror(error));
  }
  thread_ = std::thread([this] { run(); });
}

metrics_endpoint::~metrics_endpoint() {
  // The eventfd is not read anywhere, so it stays readable once written: it ends a wait inside
  // serve_one and then the poll in run. The descriptors are closed only after the join, as the
  // thread uses them until it ends.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(listening_);
  ::close(wake_);
}

void metrics_endpoint::run() {
  for (;;) {
    pollfd watched[2] = {{listening_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (watched[1].revents & POLLIN) != 0) return;
    // The listening socket is non-blocking, so a client that gave up between poll and accept4
    // cannot hold the thread. The accepted socket needs the flag of its own, as serve_one relies
    // on EAGAIN to wait with a deadline.
    const int client = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors, say: the next poll finds the client again, so pause first.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ::usleep(100'000);
      continue;
    }
    // An exception leaving the thread's function would end the process, and the client's
    // descriptor still has to be closed below.
    try {
      serve_one(client);
    } catch (const std::exception&) {
      // Memory ran out while rendering: this scrape gets nothing, the next one may.
    }
    ::close(client);
  }
}

void metrics_endpoint::serve_one(int client) {
  // One deadline spans both reading and sending, so a client that trickles bytes gains no time.
  const auto until = clock::now() + longest_scrape;
  std::string request;
  std::size_t header_end = std::string::npos;
  char chunk[2048];
  while (header_end == std::string::npos) {
    // The size is checked before each read, so at most 8192 + 2048 = 10240 bytes are gathered.
    if (request.size() > most_request_bytes || !wait_for(client, POLLIN, wake_, until)) return;
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return;
    request.append(chunk, static_cast<std::size_t>(got));
    header_end = request.find("\r\n\r\n");
  }
  const std::string_view line(request.data(), request.find("\r\n"));
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space = line.find(' ', first_space + 1);
  const std::string_view method = line.substr(0, first_space);
  // In "GET /metrics HTTP/1.1" the spaces are at 3 and 12, which gives 8 characters from 4.
  // Without a second space the count is huge and substr stops at the line's end; without any space
  // the target is empty and gets the 404.
  std::string_view target = first_space == std::string_view::npos
                                ? std::string_view()
                                : line.substr(first_space + 1, second_space - first_space - 1);
  target = target.substr(0, target.find('?'));
  const bool head = method == "HEAD";
  std::string reply;
  // The path is judged before the method, so a POST to another path gets 404, not 405.
  if (target != "/metrics") {
    reply = answer("404 Not Found", "", "text/plain; charset=utf-8",
                   "Not found: the metrics are at /metrics\n", !head);
  } else if (method != "GET" && !head) {
    reply = answer("405 Method Not Allowed", "Allow: GET, HEAD\r\n", "text/plain; charset=utf-8",
                   "Method not allowed: GET /metrics\n", true);
  } else {
    reply = answer("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", render_(), !head);
  }
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // Without MSG_NOSIGNAL, sending to a client that has closed could raise SIGPIPE, which by
    // default ends the process. A partial send is normal; the loop goes on from the first unsent
    // byte.
    const ssize_t result =
        ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
    } else if (result < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(client, POLLOUT, wake_, until)) return;
    } else {
      return;
    }
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace engine
