// One listening socket, the listeners registered on it, and the count of its connections that
// a drain waits for. Accepts on its own worker's thread and spreads new connections over all the
// workers in turn.
#pragma once

#include "engine/descriptor.h"
#include "listener_table.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

class worker;

// A client socket as accept returned it: its descriptor and the client's address.
struct accepted_client {
  int descriptor = -1;
  sockaddr_storage peer{};
};

class port : public std::enable_shared_from_this<port> {
 public:
  // Binds and listens on `endpoint`; throws boost::system::system_error when it cannot (the
  // port is taken, or the address is not this machine's). Accepts no more clients at a time than
  // the connection limit leaves room for, given `open_connections` of every port.
  port(const boost::asio::ip::tcp::endpoint& endpoint, std::vector<worker*> workers,
       const std::atomic<std::size_t>& open_connections, std::size_t max_connections);
  // Accepts on `listening`, a socket that listens already (kept across a restart).
  port(unique_descriptor listening, std::vector<worker*> workers,
       const std::atomic<std::size_t>& open_connections, std::size_t max_connections);
  ~port();
  port(const port&) = delete;
  port& operator=(const port&) = delete;

  void start_accepting();

  // IPv4 or IPv6, as the listening socket is.
  boost::asio::ip::tcp protocol() const { return protocol_; }

  // Closes the listening socket, so that new clients are refused from now on. Returns once the
  // accept loop has stopped. Call from outside the workers.
  void stop_accepting();

  // Stops accepting and gives up the listening socket, still listening: clients that connect
  // meanwhile wait in the kernel's queue for whoever accepts on it next. Returns once the accept
  // loop has stopped. Call from outside the workers.
  unique_descriptor hand_over_socket();

  listener_table& listeners() { return listeners_; }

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
  void open_acceptor(const boost::asio::ip::tcp::endpoint& endpoint);
  void set_options_for_clients();
  void accept_next();
  void accept_pending();
  // Accepts every client waiting in the kernel's queue (up to a batch) and hands them to the
  // workers; returns the errno that ended the batch, or 0.
  int take_pending_clients();
  void on_accept_error(const boost::system::error_code& error);

  std::size_t accept_budget() const;

  std::vector<worker*> workers_;
  const std::atomic<std::size_t>& open_connections_;
  const std::size_t max_connections_;
  // Clients accepted and not yet taken in by their worker.
  std::atomic<std::size_t> in_flight_{0};
  boost::asio::ip::tcp protocol_;
  std::size_t next_worker_ = 0;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  unique_descriptor spare_descriptor_;
  listener_table listeners_;

  std::atomic<std::chrono::steady_clock::rep> drain_deadline_{0};  // 0: not draining

  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::size_t connections_ = 0;
};

}  // namespace engine
