#include "non_readers.h"

#include "tls_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace test_support {
namespace {

using clock = std::chrono::steady_clock;

// A connection that could not be made (the port is closed, say) is tried again after this long,
// so that a server that is gone does not make the clients spin.
constexpr std::chrono::milliseconds retry_after(20);

struct ssl_free {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ssl_pointer = std::unique_ptr<SSL, ssl_free>;

struct client_slot {
  int fd = -1;
  std::uint32_t generation = 0;  // tells a stale event of a replaced connection from a new one
  std::size_t sent = 0;
  bool connected = false;
  ssl_pointer tls;  // over TLS: the client's side of it, from connecting on
  bool secured = false;  // the TLS handshake is done
};

// OpenSSL's socket BIO writes with write(), not send(MSG_NOSIGNAL): a server that closes first
// would end the process with SIGPIPE. The threads here are the clients' own, so it stays held
// for their lifetime.
void hold_sigpipe_on_this_thread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// What OpenSSL asked to wait for, as epoll or poll events; 0 when the connection has failed.
std::uint32_t tls_wait(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return EPOLLIN;
    case SSL_ERROR_WANT_WRITE: return EPOLLOUT;
    default: ERR_clear_error(); return 0;
  }
}

std::uint64_t tag(std::size_t slot, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | slot;
}

}  // namespace

non_reading_clients::non_reading_clients(int port, int connections, int requests_each,
                                         std::chrono::milliseconds replace_after,
                                         int receive_buffer, transport carrier)
    : receive_buffer_(receive_buffer), carrier_(carrier), replace_after_(replace_after) {
  for (int i = 0; i < requests_each; ++i) requests_ += "GET /never-read HTTP/1.1\r\nHost: x\r\n\r\n";
  thread_ = std::thread([this, port, connections] { run(port, connections); });
}

non_reading_clients::~non_reading_clients() {
  stopping_ = true;
  thread_.join();
}

void non_reading_clients::run(int port, int connections) {
  hold_sigpipe_on_this_thread();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<client_slot> slots(static_cast<std::size_t>(connections));
  std::deque<std::pair<clock::time_point, std::size_t>> retries;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const auto watch = [&](std::size_t i, std::uint32_t events, int operation) {
    epoll_event interest{};
    interest.events = events;
    interest.data.u64 = tag(i, slots[i].generation);
    ::epoll_ctl(poller, operation, slots[i].fd, &interest);
  };
  const auto open = [&](std::size_t i) {
    client_slot& slot = slots[i];
    slot = client_slot{-1, slot.generation + 1, 0, false, nullptr, false};
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      retries.emplace_back(clock::now() + retry_after, i);
      return;
    }
    if (carrier_ == transport::tls) {
      slot.tls.reset(SSL_new(tls_client_context()));
      if (!slot.tls) {
        ERR_clear_error();
        ::close(slot.fd);
        slot.fd = -1;
        retries.emplace_back(clock::now() + retry_after, i);
        return;
      }
      SSL_set_fd(slot.tls.get(), slot.fd);
      SSL_set_connect_state(slot.tls.get());
      SSL_set_mode(slot.tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
    ::setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    if (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(slot.fd);
      slot.fd = -1;
      retries.emplace_back(clock::now() + retry_after, i);
      return;
    }
    ++opened_;
    watch(i, EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_ADD);
  };
  const auto replace = [&](std::size_t i, bool at_once) {
    slots[i].tls.reset();
    ::close(slots[i].fd);
    slots[i].fd = -1;
    if (at_once && replace_after_.count() == 0) return open(i);
    retries.emplace_back(clock::now() + (at_once ? replace_after_ : retry_after), i);
  };
  // Over TLS: shakes hands and writes records as far as the socket lets it, waiting for what
  // OpenSSL asks; after the handshake nothing is read, so the server's records pile up.
  const auto push_over_tls = [&](std::size_t i) {
    client_slot& slot = slots[i];
    SSL* const tls = slot.tls.get();
    if (!slot.secured) {
      const int done = SSL_do_handshake(tls);
      if (done != 1) {
        const std::uint32_t wanted = tls_wait(tls, done);
        return wanted != 0 ? watch(i, wanted | EPOLLRDHUP, EPOLL_CTL_MOD) : replace(i, true);
      }
      slot.secured = true;
    }
    while (slot.sent < requests_.size()) {
      std::size_t written = 0;
      const int done = SSL_write_ex(tls, requests_.data() + slot.sent,
                                    std::min<std::size_t>(requests_.size() - slot.sent, 16384),
                                    &written);
      if (done == 1) {
        slot.sent += written;
        sent_ += written;
        continue;
      }
      const std::uint32_t wanted = tls_wait(tls, done);
      return wanted != 0 ? watch(i, wanted | EPOLLRDHUP, EPOLL_CTL_MOD) : replace(i, true);
    }
    watch(i, EPOLLRDHUP, EPOLL_CTL_MOD);
  };
  // Sends what the socket takes; once everything is sent, only the server's close is watched.
  const auto push = [&](std::size_t i) {
    if (carrier_ == transport::tls) return push_over_tls(i);
    client_slot& slot = slots[i];
    while (slot.sent < requests_.size()) {
      const ssize_t n = ::send(slot.fd, requests_.data() + slot.sent, requests_.size() - slot.sent,
                               MSG_NOSIGNAL);
      if (n > 0) {
        slot.sent += static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      return replace(i, true);
    }
    watch(i, EPOLLRDHUP, EPOLL_CTL_MOD);
  };

  for (std::size_t i = 0; i < slots.size(); ++i) open(i);
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 10);
    for (int each = 0; each < ready; ++each) {
      const epoll_event& event = events[static_cast<std::size_t>(each)];
      const std::size_t i = event.data.u64 & 0xffffffffU;
      if (static_cast<std::uint32_t>(event.data.u64 >> 32) != slots[i].generation ||
          slots[i].fd < 0) {
        continue;
      }
      client_slot& slot = slots[i];
      if (!slot.connected) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          replace(i, false);
          continue;
        }
        slot.connected = true;
      }
      if (event.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        replace(i, true);
        continue;
      }
      if (event.events & (EPOLLOUT | EPOLLIN)) push(i);
    }
    const auto now = clock::now();
    while (!retries.empty() && retries.front().first <= now) {
      const std::size_t i = retries.front().second;
      retries.pop_front();
      open(i);
    }
  }
  for (const client_slot& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
  ::close(poller);
}

}  // namespace test_support

namespace test_support {
namespace {

enum class fresh_outcome { served, cut_off, timed_out };

// A whole answer: "200 OK", the header's end, and as many body bytes as Content-Length says.
bool whole_200(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return false;
  const std::size_t header_end = answer.find("\r\n\r\n");
  const std::size_t length_at = answer.find("\r\nContent-Length: ");
  if (header_end == std::string::npos || length_at == std::string::npos || length_at > header_end) {
    return false;
  }
  const unsigned long length = std::strtoul(answer.c_str() + length_at + 18, nullptr, 10);
  return answer.size() - (header_end + 4) >= length;
}

// One fresh client's connection, over TLS when a context is given, each step bounded by one
// deadline: a server that never answers costs the client its limit, never longer.
class fresh_connection {
 public:
  fresh_connection(int fd, SSL_CTX* tls, clock::time_point deadline)
      : fd_(fd), deadline_(deadline), tls_(tls != nullptr ? SSL_new(tls) : nullptr) {
    if (tls_) SSL_set_fd(tls_.get(), fd_);
  }

  // False when the handshake fails or does not end by the deadline (timed_out() tells which);
  // true at once for plain TCP.
  bool shake_hands() {
    if (!tls_) return true;
    for (;;) {
      const int done = SSL_connect(tls_.get());
      if (done == 1) return true;
      if (!wait(tls_wait(tls_.get(), done))) return false;
    }
  }
  bool send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      std::size_t written = 0;
      if (tls_) {
        const int done = SSL_write_ex(tls_.get(), bytes.data() + sent, bytes.size() - sent, &written);
        if (done != 1 && !wait(tls_wait(tls_.get(), done))) return false;
      } else {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n <= 0 && !wait(EPOLLOUT)) return false;
        written = n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      sent += written;
    }
    return true;
  }
  // Appends what arrives; false when the connection ended (a FIN, a reset, an alert) or the
  // deadline passed first (timed_out() tells which).
  bool receive(std::string& into) {
    char buffer[4096];
    for (;;) {
      std::size_t got = 0;
      if (tls_) {
        const int done = SSL_read_ex(tls_.get(), buffer, sizeof buffer, &got);
        if (done != 1) {
          if (!wait(tls_wait(tls_.get(), done))) return false;
          continue;
        }
      } else {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n < 0) {
          if (!wait(EPOLLIN)) return false;
          continue;
        }
        got = static_cast<std::size_t>(n);
      }
      into.append(buffer, got);
      return true;
    }
  }
  // Whether a step failed because the deadline passed, not because the connection ended.
  bool timed_out() const { return timed_out_; }

 private:
  bool wait(std::uint32_t events) {
    if (events == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now());
    pollfd ready{fd_, static_cast<short>(events == EPOLLIN ? POLLIN : POLLOUT), 0};
    if (left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) == 1) return true;
    timed_out_ = true;
    return false;
  }

  int fd_;
  clock::time_point deadline_;
  bool timed_out_ = false;
  ssl_pointer tls_;
};

fresh_outcome ask_once(fresh_connection& client) {
  const auto ended = [&] {
    return client.timed_out() ? fresh_outcome::timed_out : fresh_outcome::cut_off;
  };
  if (!client.shake_hands() ||
      !client.send_all("GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    return ended();
  }
  std::string answer;
  while (!whole_200(answer)) {
    if (!client.receive(answer)) return ended();
  }
  return fresh_outcome::served;
}

// Whether one fresh client got a whole 200 within `limit`; connecting counts, so a client left
// in the server's queue of pending connections is not served either.
fresh_outcome served_within(int port, std::chrono::milliseconds limit, transport carrier) {
  const auto deadline = clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fresh_outcome::timed_out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fresh_outcome outcome = fresh_outcome::timed_out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&writable, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      fresh_connection client(fd, carrier == transport::tls ? tls_client_context() : nullptr,
                              deadline);
      outcome = ask_once(client);
    } else if (error != 0) {
      outcome = fresh_outcome::cut_off;
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

fresh_client_counts run_fresh_clients(int port, std::chrono::milliseconds duration,
                                      std::chrono::milliseconds interval,
                                      std::chrono::milliseconds limit, transport carrier) {
  std::mutex guard;
  fresh_client_counts counts;
  std::vector<std::chrono::milliseconds> times;
  std::vector<std::thread> clients;
  const auto begun = clock::now();
  for (auto next = begun; next < begun + duration; next += interval) {
    std::this_thread::sleep_until(next);
    clients.emplace_back([&, port, limit, carrier] {
      hold_sigpipe_on_this_thread();
      const auto started = clock::now();
      const fresh_outcome outcome = served_within(port, limit, carrier);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
      const std::lock_guard<std::mutex> lock(guard);
      ++counts.tried;
      if (outcome == fresh_outcome::served) times.push_back(took);
      if (outcome == fresh_outcome::cut_off) ++counts.cut_off;
    });
  }
  for (std::thread& client : clients) client.join();
  std::sort(times.begin(), times.end());
  counts.served = static_cast<int>(times.size());
  if (!times.empty()) {
    counts.median = times[times.size() / 2];
    counts.slowest = times.back();
  }
  return counts;
}

}  // namespace test_support
