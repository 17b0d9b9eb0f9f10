// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One port of the engine: its listening sockets (one the engine binds, or every socket a service
// manager handed over for the port: IPv4 and IPv6 addresses, say), the listeners registered on
// it, the requests waiting for a listener in a restart, and the count of its connections that a
// drain waits for. Accepts on the engine's accept thread and spreads new connections over all
// the workers in turn.
// Thread-safety: as each member says; the worker threads and the accept thread share a port.
#pragma once

#include "net/descriptor.h"
#include "cpprest/listener_table.h"
#include "stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_msg.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace engine {

class connection;
class worker;

// A client socket as accept returned it: its descriptor, the client's address, and the
// protocol of the listening socket that took it.
struct accepted_client {
  int descriptor = -1;
  sockaddr_storage peer{};
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
};

class port : public std::enable_shared_from_this<port> {
 public:
  // Binds and listens on `endpoint`; throws boost::system::system_error when it cannot (the
  // port is taken, or the address is not this machine's). Accepts on `accepting` (the accept
  // thread's loop), no more clients at a time than the connection limit leaves room for, given
  // `open_connections` of every port. Counts what it accepts, and fails to, into `counted`
  // (the accept thread's block).
  port(const boost::asio::ip::tcp::endpoint& endpoint, boost::asio::io_context& accepting,
       std::vector<worker*> workers, const std::atomic<std::size_t>& open_connections,
       std::size_t max_connections, accept_stats& counted);
  // Accepts on every socket of `listening`, which listen already (handed over by a service
  // manager); at least one.
  port(std::vector<unique_descriptor> listening, boost::asio::io_context& accepting,
       std::vector<worker*> workers, const std::atomic<std::size_t>& open_connections,
       std::size_t max_connections, accept_stats& counted);
  // Call stop_accepting first, while the accept thread runs.
  ~port();
  port(const port&) = delete;
  port& operator=(const port&) = delete;

  void start_accepting();

  // Takes in the clients whose connections the kernel has completed (so that none is reset: a
  // balancer may have sent a request on one already), then closes the port's listening
  // sockets: new clients are refused from then on, or, on a handed-over socket that its owner
  // keeps open, wait in its queue for whoever accepts next. Returns once the accept loop has
  // stopped. Callable from any thread, a worker's included: it waits for the accept thread
  // alone, which runs no handler.
  void stop_accepting();

  listener_table& listeners() { return listeners_; }

  // An https:// port's TLS context, which each new connection takes (nothing for http://). Set
  // before the port accepts; replaced when a restart's new listener comes with a new one, and
  // the connections open then keep theirs. Callable from any thread.
  std::shared_ptr<boost::asio::ssl::context> tls_context() const;
  void set_tls_context(std::shared_ptr<boost::asio::ssl::context> context);
  bool serves_tls() const { return serves_tls_; }

  // On `from`'s worker, `home`: hands `request`, which arrived on `from`, to the listener that serves
  // its path. With no listener on the port it waits, while the port holds requests (see
  // below), for the next listener; otherwise the engine answers it 503 and closes.
  void dispatch(web::http::http_request& request, connection& from, worker& home);

  // In a restart, before the port's last listener leaves: from now on a request that finds no
  // listener waits for the next one. The port goes on accepting, and its connections stay.
  void hold_requests();
  // A listener came, or none will: the requests that waited are dispatched again, each on its
  // connection's worker (to the listener that came; with none, the engine answers them 503 and
  // closes), and so is every request that finds no listener from now on.
  void stop_holding_requests();

  // The drain deadline once the port began draining. A client accepted just before the
  // listening socket closed reaches its worker after the drain began, and is drained too.
  void begin_drain(std::chrono::steady_clock::time_point deadline);
  std::optional<std::chrono::steady_clock::time_point> drain_deadline() const;

  // A connection of this port opened, or finished (closed, or answered its last request).
  void connection_opened();
  void connection_finished();

  // Waits until every connection of this port has finished, clients accepted but not yet taken
  // in by their worker included, or `limit` has passed.
  void wait_for_connections(std::chrono::steady_clock::time_point limit);

  // `count` clients this port handed to a worker were taken in (or refused) by it.
  void clients_taken_in(std::size_t count);

 private:
  struct listening_socket;
  struct held_request {
    web::http::http_request request;
    std::weak_ptr<connection> on;
    worker* home;
  };

  void add_listening_socket(boost::asio::ip::tcp::acceptor acceptor, boost::asio::ip::tcp protocol);
  void accept_next(std::size_t which);
  void accept_pending(std::size_t which);
  // Accepts every client waiting in the kernel's queue of socket `which` (up to a batch) and
  // hands them to the workers; returns the errno that ended the batch, or 0.
  int take_pending_clients(std::size_t which);
  void on_accept_error(std::size_t which, const boost::system::error_code& error);

  std::size_t accept_budget() const;

  boost::asio::io_context& accepting_;
  std::vector<worker*> workers_;
  const std::atomic<std::size_t>& open_connections_;
  const std::size_t max_connections_;
  accept_stats& stats_;
  // Clients accepted and not yet taken in by their worker.
  std::atomic<std::size_t> in_flight_{0};
  // On the accept thread once accepting has started; emptied when it stops.
  std::vector<std::unique_ptr<listening_socket>> sockets_;
  std::size_t next_worker_ = 0;
  unique_descriptor spare_descriptor_;
  listener_table listeners_;

  std::atomic<std::chrono::steady_clock::rep> drain_deadline_{0};  // 0: not draining

  mutable std::mutex tls_mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::atomic<bool> serves_tls_{false};

  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::size_t connections_ = 0;
  bool holding_requests_ = false;
  std::vector<held_request> held_;
};

}  // namespace engine
