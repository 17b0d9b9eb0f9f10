// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One port: its sockets, accepting, its listeners.
#include "port.h"

#include "engine/net/socket_address.h"
#include "engine/settings.h"

#include "http1/session.h"
#include "http1/warnings.h"
#include "worker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int accept_backlog = 4096;
constexpr std::chrono::milliseconds accept_retry_delay(50);
// How soon accepting looks again when the connection limit leaves no room for a batch.
constexpr std::chrono::milliseconds accept_budget_delay(10);

int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Clients one worker accepts in one turn: few enough that the other workers, woken by the same
// readiness, get their turn soon in a burst; enough that a burst costs few turns.
constexpr std::size_t clients_per_turn = 32;

// The wildcard address is every interface, IPv6 and IPv4 alike (IPv4 clients arrive as mapped
// addresses); where the machine has no IPv6, it is every IPv4 interface.
unique_descriptor open_listening_socket(const tcp::endpoint& endpoint) {
  asio::io_context opening(1);
  tcp::endpoint bound = endpoint;
  boost::system::error_code no_ipv6;
  tcp::acceptor acceptor(opening);
  acceptor.open(bound.protocol(), no_ipv6);
  if (no_ipv6 && bound.address() == asio::ip::address_v6::any()) {
    bound = {asio::ip::address_v4::any(), endpoint.port()};
    acceptor.open(bound.protocol());
  } else if (no_ipv6) {
    throw boost::system::system_error(no_ipv6);
  }
  if (bound.protocol() == tcp::v6() && bound.address() == asio::ip::address_v6::any()) {
    acceptor.set_option(asio::ip::v6_only(false));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(bound);
  acceptor.listen(accept_backlog);
  return unique_descriptor(acceptor.release());
}

// The clients the kernel has completed and queued on the listening socket `fd`: Linux reports the
// length of a listening socket's accept queue as its tcpi_unacked. Where it cannot tell, the
// longest queue the engine's own sockets have.
std::size_t queued_clients(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return accept_backlog;
  }
  return info.tcpi_unacked;
}

bool is_transient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

}  // namespace

port::port(const tcp::endpoint& endpoint, std::vector<worker*> workers,
           const std::atomic<std::size_t>& open_connections, std::size_t max_connections,
           accept_stats& counted)
    : workers_(std::move(workers)),
      open_connections_(open_connections),
      max_connections_(max_connections),
      stats_(counted),
      spare_descriptor_(open_spare_descriptor()),
      listeners_(workers_.size()) {
  unique_descriptor socket = open_listening_socket(endpoint);
  const std::optional<net::endpoint> bound = net::bound_address(socket.get());
  add_listening_socket(std::move(socket), bound ? bound->protocol() : endpoint.protocol());
}

port::port(std::vector<unique_descriptor> listening, std::vector<worker*> workers,
           const std::atomic<std::size_t>& open_connections, std::size_t max_connections,
           accept_stats& counted)
    : workers_(std::move(workers)),
      open_connections_(open_connections),
      max_connections_(max_connections),
      stats_(counted),
      spare_descriptor_(open_spare_descriptor()),
      listeners_(workers_.size()) {
  for (unique_descriptor& socket : listening) {
    const std::optional<net::endpoint> bound = net::bound_address(socket.get());
    add_listening_socket(std::move(socket), bound ? bound->protocol() : tcp::v4());
  }
}

// Accepted sockets inherit the listening socket's TCP options, so each answer goes out at once
// without a system call per connection: an answer is one send, and a second one (pipelining, or
// after "100 Continue") must not wait for the first to be acknowledged. Accepting goes on until
// the queue is empty, so the socket must not block.
void port::add_listening_socket(unique_descriptor descriptor, tcp protocol) {
  const int fd = descriptor.get();
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  if (const std::optional<net::endpoint> bound = net::bound_address(fd)) {
    port_number_ = bound->port();
  }
  auto added = std::make_unique<listening_socket>();
  added->descriptor = std::move(descriptor);
  added->protocol = protocol;
  added->tag.owner.store(this);
  added->tag.which.store(sockets_.size());
  sockets_.push_back(std::move(added));
}

// A port that never stopped accepting (its opening failed halfway) leaves no tag behind.
port::~port() {
  std::lock_guard lock(accept_mutex_);
  if (accepting_) leave_accept_sets();
}

// Edge-triggered: each new client is reported once to each worker's set, not for as long as it
// waits, and wakes one idle worker (net/exclusive_wakeup.h).
//
// A client already waiting when a socket joins a set makes the set report it at once, to a worker
// that may find the accept lock still held here and leave the turn to its holder; so once every
// set has the sockets, one worker takes a turn on each of them itself.
void port::start_accepting() {
  std::unique_lock lock(accept_mutex_);
  for (worker* each : workers_) {
    for (const auto& socket : sockets_) {
      epoll_event interest{};
      interest.events = EPOLLIN | EPOLLET;
      interest.data.ptr = &socket->tag;
      int error = 0;
      if (::epoll_ctl(each->accept_set(), EPOLL_CTL_ADD, socket->descriptor.get(), &interest) != 0) {
        error = errno;
      } else if ((error = each->wakeup().add(socket->descriptor.get())) != 0) {
        ::epoll_ctl(each->accept_set(), EPOLL_CTL_DEL, socket->descriptor.get(), nullptr);
      }
      if (error != 0) {
        leave_accept_sets();
        accepting_ = false;
        throw boost::system::system_error(
            error, boost::system::system_category(),
            "cannot wait for clients on port " + std::to_string(port_number_));
      }
    }
    each->inbox()->post([each, self = shared_from_this()] { each->watch(self); });
  }
  lock.unlock();
  worker* const first = workers_.front();
  for (const auto& socket : sockets_) {
    first->inbox()->post(
        [first, ready = static_cast<void*>(&socket->tag)] { first->take_turn(ready); });
  }
}

void port::leave_accept_sets() {
  for (worker* each : workers_) {
    for (const auto& socket : sockets_) {
      if (socket->descriptor.valid()) {
        each->wakeup().remove(socket->descriptor.get());
        ::epoll_ctl(each->accept_set(), EPOLL_CTL_DEL, socket->descriptor.get(), nullptr);
      }
    }
  }
}

// At the limit each newcomer displaces a connection, so one batch beyond it is always allowed;
// more would only hold descriptors until the workers refuse them. The budget is the port's,
// whichever of its sockets the clients come on.
std::size_t port::accept_budget() const {
  const std::size_t allowed = max_connections_ + accept_batch;
  const std::size_t taken = open_connections_.load(std::memory_order_relaxed) + in_flight_.load();
  return allowed > taken ? std::min(allowed - taken, accept_batch) : 0;
}

int port::accept_into(std::size_t which, std::size_t most, std::vector<accepted_client>& taken) {
  const listening_socket& socket = *sockets_[which];
  const std::size_t before = taken.size();
  int error = 0;
  for (std::size_t count = 0; count < most; ++count) {
    accepted_client client;
    client.protocol = socket.protocol;
    socklen_t size = sizeof client.peer;
    client.descriptor = ::accept4(socket.descriptor.get(), reinterpret_cast<sockaddr*>(&client.peer),
                                  &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client.descriptor < 0) {
      error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK) stats_.count_failure(error);
      break;
    }
    stats_.accepted.add();
    taken.push_back(client);
  }
  // Counted once for the batch, not once a client: every worker shares these counts. No client
  // of it reaches a worker before this, as the caller holds the accept lock until it deals them.
  if (const std::size_t accepted = taken.size() - before; accepted > 0) {
    in_flight_.fetch_add(accepted);
    unfinished_.fetch_add(accepted);
  }
  return error;
}

port::accept_turn port::take_clients(void* ready, worker& taker) {
  const auto& tag = *static_cast<const socket_tag*>(ready);
  return tag.owner.load()->take_clients(tag.which.load(), taker);
}

std::shared_ptr<port> port::owner_of(void* ready) {
  return static_cast<const socket_tag*>(ready)->owner.load()->shared_from_this();
}

// A worker keeps what it accepts unless it holds clearly more than its share of the open
// connections: the rest are dealt to all the workers in turn, so that a burst of new connections
// (keep-alive clients connecting at once, say) spreads over them. At the connection limit every
// newcomer costs its worker an eviction among that worker's own connections, so all of them are
// dealt in turn, as the workers' shares of victims are even.
port::accept_turn port::take_clients(std::size_t which, worker& taker) {
  std::vector<accepted_client> clients;
  int error = 0;
  {
    // Another worker is accepting: it takes this turn's clients too, as it looks again once it
    // has let go of the lock when asked (see below), so this one need not queue for the lock.
    std::unique_lock lock(accept_mutex_, std::defer_lock);
    look_again_.store(true);
    if (!lock.try_lock()) return accept_turn::done;
    look_again_.store(false);
    if (!accepting_) return accept_turn::closed;
    const std::size_t budget = accept_budget();
    if (budget == 0) return accept_turn::over_budget;
    clients.reserve(std::min(budget, clients_per_turn));
    error = accept_into(which, std::min(budget, clients_per_turn), clients);
    if (error != 0 && !is_transient(error)) on_accept_error(which, error);
    clients = deal_out(taker, std::move(clients));
  }
  // One hold on the port for the turn, not one per client: the count is shared by every worker.
  if (!clients.empty()) {
    const std::shared_ptr<port> self = shared_from_this();
    for (const accepted_client& client : clients) taker.adopt(client, self);
  }
  // A client that arrived after this turn's last accept woke a worker that found the lock taken.
  if (look_again_.exchange(false)) return accept_turn::more;
  if (error == EAGAIN || error == EWOULDBLOCK) return accept_turn::done;
  return error == 0 || is_transient(error) ? accept_turn::more : accept_turn::failed;
}

std::vector<accepted_client> port::deal_out(worker& taker, std::vector<accepted_client> clients) {
  const std::size_t workers = workers_.size();
  std::size_t open = open_connections_.load(std::memory_order_relaxed);
  if (open >= max_connections_) {
    hand_out(std::move(clients));
    return {};
  }
  // Those kept stay in `clients`, in order: a turn whose clients all stay allocates nothing more.
  std::size_t own = taker.connection_count();
  std::size_t kept = 0;
  std::vector<accepted_client> dealt;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (own * workers <= open + workers + open / 8) {
      clients[kept++] = clients[i];
      ++own;
    } else {
      dealt.push_back(clients[i]);
    }
    ++open;
  }
  clients.resize(kept);
  hand_out(std::move(dealt));
  return clients;
}

std::chrono::milliseconds port::pause_after(accept_turn turn) {
  return turn == accept_turn::over_budget ? accept_budget_delay : accept_retry_delay;
}

// Out of descriptors, the pending client would make accept fail again at once, for ever: the
// spare descriptor is given up to accept and close that client, then taken back. Other errors
// are retried after a pause, never in a busy loop.
void port::on_accept_error(std::size_t which, int error) {
  warn(warning_kind::accept_failed, [&] {
    return "cannot accept a client on port " + std::to_string(port_number_) + ": " +
           std::strerror(error) +
           ((error == EMFILE || error == ENFILE)
                ? " (the pending client is closed; raise the open-file limit or lower "
                  "HELLO_MAX_CONNECTIONS)"
                : " (retrying)");
  });
  if ((error == EMFILE || error == ENFILE) && spare_descriptor_.valid()) {
    spare_descriptor_.reset();
    const int shed = ::accept4(sockets_[which]->descriptor.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) ::close(shed);
    spare_descriptor_.reset(open_spare_descriptor());
  }
}

// Out of the accept sets first, so that no worker is woken for a socket that is closing; the
// workers drop their hold on the port when they get to it.
void port::stop_accepting() {
  std::vector<accepted_client> pending;
  {
    std::lock_guard lock(accept_mutex_);
    if (!std::exchange(accepting_, false)) return;
    leave_accept_sets();
    for (std::size_t which = 0; which < sockets_.size(); ++which) {
      take_queued_clients(which, pending);
      sockets_[which]->descriptor.reset();
    }
    hand_out(std::move(pending));
  }
  for (worker* each : workers_) {
    each->inbox()->post([each, closing = this] { each->stop_watching(closing); });
  }
}

// Until the queue is empty, since a client that completes its connection just before the close is
// reset by it, and may have sent its request already; but no more clients than were queued when
// the close began and one batch: a client that keeps connecting would otherwise keep the close
// accepting for as long as it goes on (under a churn of short connections on a slow machine, a
// second and 14,000 clients where the queue holds 4,096).
void port::take_queued_clients(std::size_t which, std::vector<accepted_client>& taken) {
  std::size_t left = queued_clients(sockets_[which]->descriptor.get()) + accept_batch;
  while (left > 0) {
    const std::size_t before = taken.size();
    const int error = accept_into(which, std::min(left, accept_batch), taken);
    left -= std::min(left, taken.size() - before);
    if (error != 0) return;
  }
}

void port::hand_out(std::vector<accepted_client> clients) {
  if (clients.empty()) return;
  std::vector<std::vector<accepted_client>> batches(workers_.size());
  for (const accepted_client& client : clients) {
    batches[next_worker_].push_back(client);
    next_worker_ = (next_worker_ + 1) % workers_.size();
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (batches[i].empty()) continue;
    worker* const target = workers_[i];
    target->inbox()->post([target, self = shared_from_this(), batch = std::move(batches[i])] {
      for (const accepted_client& client : batch) target->adopt(client, self);
    });
  }
}

void port::dispatch(web::http::http_request& request, connection& from, worker& home) {
  const std::size_t reader = home.number();
  if (listeners_.dispatch(request, reader)) return;
  {
    std::lock_guard lock(mutex_);
    if (holding_requests_) {
      held_.push_back({request, from.weak_from_this(), &home});
      return;
    }
  }
  // A listener may have come between the two looks.
  if (listeners_.dispatch(request, reader)) return;
  from.answer_unserved();
}

std::shared_ptr<asio::ssl::context> port::tls_context() const {
  if (!serves_tls_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(tls_mutex_);
  return tls_context_;
}

void port::set_tls_context(std::shared_ptr<asio::ssl::context> context) {
  std::lock_guard lock(tls_mutex_);
  tls_context_ = std::move(context);
  serves_tls_ = tls_context_ != nullptr;
}

void port::hold_requests() {
  std::lock_guard lock(mutex_);
  holding_requests_ = true;
}

void port::stop_holding_requests() {
  std::vector<held_request> held;
  {
    std::lock_guard lock(mutex_);
    holding_requests_ = false;
    held.swap(held_);
  }
  // Each goes back to its connection's worker, which alone may call into the listeners with
  // its number.
  for (held_request& each : held) {
    each.home->inbox()->post([self = shared_from_this(), waited = std::move(each)]() mutable {
      if (const std::shared_ptr<connection> on = waited.on.lock()) {
        self->dispatch(waited.request, *on, *waited.home);
      }
    });
  }
}

void port::begin_drain(std::chrono::steady_clock::time_point deadline) {
  drain_deadline_.store(deadline.time_since_epoch().count());
}

std::optional<std::chrono::steady_clock::time_point> port::drain_deadline() const {
  const auto deadline = drain_deadline_.load();
  if (deadline == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline));
}

void port::connection_finished() { finish(1); }

void port::clients_taken_in(std::size_t count) {
  in_flight_.fetch_sub(count);
  finish(count);
}

// The client stays counted as unfinished through its connection, so a drain never sees the count
// at zero while a client is on its way (and the count is shared by every worker: two atomic
// operations a connection fewer than counting the connection apart).
void port::client_opened_connection() { in_flight_.fetch_sub(1); }

// The lock orders the notification after a waiter's look at the count, so none is missed.
void port::finish(std::size_t count) {
  if (unfinished_.fetch_sub(count) != count) return;
  { std::lock_guard lock(mutex_); }
  all_finished_.notify_all();
}

void port::wait_for_connections(std::chrono::steady_clock::time_point limit) {
  std::unique_lock lock(mutex_);
  all_finished_.wait_until(lock, limit, [this] { return unfinished_.load() == 0; });
}

}  // namespace engine
