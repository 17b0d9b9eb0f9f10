#include "non_readers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

namespace test_support {
namespace {

using clock = std::chrono::steady_clock;

// A connection that could not be made (the port is closed, say) is tried again after this long,
// so that a server that is gone does not make the clients spin.
constexpr std::chrono::milliseconds retry_after(20);

struct client_slot {
  int fd = -1;
  std::uint32_t generation = 0;  // tells a stale event of a replaced connection from a new one
  std::size_t sent = 0;
  bool connected = false;
};

std::uint64_t tag(std::size_t slot, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | slot;
}

}  // namespace

non_reading_clients::non_reading_clients(int port, int connections, int requests_each,
                                         std::chrono::milliseconds replace_after,
                                         int receive_buffer)
    : receive_buffer_(receive_buffer), replace_after_(replace_after) {
  for (int i = 0; i < requests_each; ++i) requests_ += "GET /never-read HTTP/1.1\r\nHost: x\r\n\r\n";
  thread_ = std::thread([this, port, connections] { run(port, connections); });
}

non_reading_clients::~non_reading_clients() {
  stopping_ = true;
  thread_.join();
}

void non_reading_clients::run(int port, int connections) {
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
    slot = client_slot{-1, slot.generation + 1, 0, false};
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      retries.emplace_back(clock::now() + retry_after, i);
      return;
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
    ::close(slots[i].fd);
    slots[i].fd = -1;
    if (at_once && replace_after_.count() == 0) return open(i);
    retries.emplace_back(clock::now() + (at_once ? replace_after_ : retry_after), i);
  };
  // Sends what the socket takes; once everything is sent, only the server's close is watched.
  const auto push = [&](std::size_t i) {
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
      if (event.events & EPOLLOUT) push(i);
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

// Whether one fresh client got "200 OK" and the whole answer within `limit`; connecting counts,
// so a client left in the server's queue of pending connections is not served either.
fresh_outcome served_within(int port, std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  const auto left = [&] {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fresh_outcome::timed_out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fresh_outcome outcome = fresh_outcome::timed_out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    const std::string request = "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::poll(&writable, 1, left()) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buffer[4096];
      for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, left()) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          outcome = fresh_outcome::cut_off;
          break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find("Hello World!") != std::string::npos) break;
      }
      if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
          answer.find("Hello World!") != std::string::npos) {
        outcome = fresh_outcome::served;
      }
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
                                      std::chrono::milliseconds limit) {
  std::mutex guard;
  fresh_client_counts counts;
  std::vector<std::chrono::milliseconds> times;
  std::vector<std::thread> clients;
  const auto begun = clock::now();
  for (auto next = begun; next < begun + duration; next += interval) {
    std::this_thread::sleep_until(next);
    clients.emplace_back([&, port, limit] {
      const auto started = clock::now();
      const fresh_outcome outcome = served_within(port, limit);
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
