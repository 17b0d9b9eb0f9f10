// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One port: its sockets, accepting, its listeners.
#include "port.h"

#include "engine/net/socket_address.h"
#include "engine/settings.h"

#include "http1/session.h"
#include "http1/warnings.h"
#include "worker.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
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

// The wildcard address is every interface, IPv6 and IPv4 alike (IPv4 clients arrive as mapped
// addresses); where the machine has no IPv6, it is every IPv4 interface.
tcp::acceptor open_acceptor(asio::io_context& context, const tcp::endpoint& endpoint) {
  tcp::endpoint bound = endpoint;
  boost::system::error_code no_ipv6;
  tcp::acceptor acceptor(context);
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
  return acceptor;
}

}  // namespace

// A listening socket of the port, and the timer that paces its accepting when it must wait.
struct port::listening_socket {
  listening_socket(tcp::acceptor opened, tcp family)
      : acceptor(std::move(opened)), retry(acceptor.get_executor()), protocol(family) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  tcp protocol;
};

port::port(const tcp::endpoint& endpoint, asio::io_context& accepting, std::vector<worker*> workers,
           const std::atomic<std::size_t>& open_connections, std::size_t max_connections,
           accept_stats& counted)
    : accepting_(accepting),
      workers_(std::move(workers)),
      open_connections_(open_connections),
      max_connections_(max_connections),
      stats_(counted),
      spare_descriptor_(open_spare_descriptor()),
      listeners_(workers_.size()) {
  tcp::acceptor acceptor = open_acceptor(accepting_, endpoint);
  const tcp protocol = acceptor.local_endpoint().protocol();
  add_listening_socket(std::move(acceptor), protocol);
}

port::port(std::vector<unique_descriptor> listening, asio::io_context& accepting,
           std::vector<worker*> workers, const std::atomic<std::size_t>& open_connections,
           std::size_t max_connections, accept_stats& counted)
    : accepting_(accepting),
      workers_(std::move(workers)),
      open_connections_(open_connections),
      max_connections_(max_connections),
      stats_(counted),
      spare_descriptor_(open_spare_descriptor()),
      listeners_(workers_.size()) {
  for (unique_descriptor& socket : listening) {
    const std::optional<net::endpoint> bound = net::bound_address(socket.get());
    const tcp protocol = bound ? bound->protocol() : tcp::v4();
    tcp::acceptor acceptor(accepting_, protocol, socket.get());
    socket.release();
    add_listening_socket(std::move(acceptor), protocol);
  }
}

// Accepted sockets inherit the listening socket's TCP options, so each answer goes out at once
// without a system call per connection: an answer is one send, and a second one (pipelining, or
// after "100 Continue") must not wait for the first to be acknowledged.
void port::add_listening_socket(tcp::acceptor acceptor, tcp protocol) {
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  sockets_.push_back(std::make_unique<listening_socket>(std::move(acceptor), protocol));
}

port::~port() = default;

void port::start_accepting() {
  asio::post(accepting_, [self = shared_from_this()] {
    for (std::size_t which = 0; which < self->sockets_.size(); ++which) self->accept_next(which);
  });
}

// Clients are taken in batches: once a listening socket is readable, every pending client is
// accepted at once (up to a bound) and handed out in one post per worker, so that a flood of
// connections cannot outrun the accepting thread and overflow the kernel's queue. Handlers that
// run after the sockets were closed find them gone.
void port::accept_next(std::size_t which) {
  if (which >= sockets_.size()) return;
  sockets_[which]->acceptor.async_wait(
      tcp::acceptor::wait_read,
      [self = shared_from_this(), which](const boost::system::error_code& error) {
        if (error) return self->on_accept_error(which, error);
        self->accept_pending(which);
      });
}

// At the limit each newcomer displaces a connection, so one batch beyond it is always allowed;
// more would only hold descriptors until the workers refuse them. The budget is the port's,
// whichever of its sockets the clients come on.
std::size_t port::accept_budget() const {
  const std::size_t allowed = max_connections_ + accept_batch;
  const std::size_t taken = open_connections_.load(std::memory_order_relaxed) + in_flight_.load();
  return allowed > taken ? std::min(allowed - taken, accept_batch) : 0;
}

void port::accept_pending(std::size_t which) {
  if (which >= sockets_.size()) return;
  if (accept_budget() == 0) {
    asio::steady_timer& retry = sockets_[which]->retry;
    retry.expires_after(accept_budget_delay);
    retry.async_wait([self = shared_from_this(), which](const boost::system::error_code& waited) {
      if (!waited) self->accept_pending(which);
    });
    return;
  }
  const int error = take_pending_clients(which);
  if (error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR ||
      error == ECONNABORTED) {
    return accept_next(which);
  }
  on_accept_error(which, boost::system::error_code(error, boost::system::system_category()));
}

int port::take_pending_clients(std::size_t which) {
  tcp::acceptor& acceptor = sockets_[which]->acceptor;
  const tcp protocol = sockets_[which]->protocol;
  std::vector<std::vector<accepted_client>> batches(workers_.size());
  int error = 0;
  for (std::size_t taken = 0, budget = std::max<std::size_t>(accept_budget(), 1); taken < budget;
       ++taken) {
    accepted_client client;
    client.protocol = protocol;
    socklen_t size = sizeof client.peer;
    client.descriptor = ::accept4(acceptor.native_handle(),
                                  reinterpret_cast<sockaddr*>(&client.peer), &size,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client.descriptor < 0) {
      error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK) stats_.count_failure(error);
      break;
    }
    stats_.accepted.add();
    in_flight_.fetch_add(1);
    batches[next_worker_].push_back(client);
    next_worker_ = (next_worker_ + 1) % workers_.size();
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (batches[i].empty()) continue;
    worker* const target = workers_[i];
    target->inbox()->post([target, self = shared_from_this(), clients = std::move(batches[i])] {
      for (const accepted_client& client : clients) target->adopt(client, self);
    });
  }
  return error;
}

// Out of descriptors, the pending client would make accept fail again at once, for ever: the
// spare descriptor is given up to accept and close that client, then taken back. Other errors
// are retried after a pause, never in a busy loop.
void port::on_accept_error(std::size_t which, const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted || which >= sockets_.size()) return;
  listening_socket& socket = *sockets_[which];
  warn(warning_kind::accept_failed, [&] {
    boost::system::error_code ignored;
    return "cannot accept a client on port " +
           std::to_string(socket.acceptor.local_endpoint(ignored).port()) + ": " +
           error.message() +
           ((error.value() == EMFILE || error.value() == ENFILE)
                ? " (the pending client is closed; raise the open-file limit or lower "
                  "HELLO_MAX_CONNECTIONS)"
                : " (retrying)");
  });
  if ((error.value() == EMFILE || error.value() == ENFILE) && spare_descriptor_.valid()) {
    spare_descriptor_.reset();
    const int shed = ::accept4(socket.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) ::close(shed);
    spare_descriptor_.reset(open_spare_descriptor());
  }
  socket.retry.expires_after(accept_retry_delay);
  socket.retry.async_wait([self = shared_from_this(), which](const boost::system::error_code& waited) {
    if (!waited) self->accept_next(which);
  });
}

void port::stop_accepting() {
  std::promise<void> stopped;
  asio::post(accepting_, [this, &stopped] {
    for (std::size_t which = 0; which < sockets_.size(); ++which) {
      while (take_pending_clients(which) == 0) {
      }
      boost::system::error_code ignored;
      sockets_[which]->acceptor.close(ignored);
      sockets_[which]->retry.cancel();
    }
    sockets_.clear();
    stopped.set_value();
  });
  stopped.get_future().wait();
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

void port::connection_opened() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

void port::connection_finished() {
  std::lock_guard lock(mutex_);
  if (--connections_ == 0 && in_flight_.load() == 0) all_finished_.notify_all();
}

// Each client taken in has opened its connection (or was refused) before it leaves the count of
// those in flight, so a drain never sees both counts at zero while a client is on its way.
void port::clients_taken_in(std::size_t count) {
  std::lock_guard lock(mutex_);
  in_flight_.fetch_sub(count);
  if (in_flight_.load() == 0 && connections_ == 0) all_finished_.notify_all();
}

void port::wait_for_connections(std::chrono::steady_clock::time_point limit) {
  std::unique_lock lock(mutex_);
  all_finished_.wait_until(lock, limit, [this] { return connections_ == 0 && in_flight_.load() == 0; });
}

}  // namespace engine
