// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One port of the engine: its listening sockets (one the engine binds, or every socket a service
// manager handed over for the port: IPv4 and IPv6 addresses, say), the listeners registered on
// it, the requests waiting for a listener in a restart, and the count of its connections that a
// drain waits for. Every worker waits on the port's listening sockets in its own event loop
// (each through its accept set, see worker.h) and takes in the clients it accepts itself, unless
// it holds clearly more connections than another worker, which is then handed them; the port's
// accept lock lets one worker accept at a time.
// Thread-safety: as each member says; the worker threads share a port.
#pragma once

#include "net/descriptor.h"
#include "cpprest/listener_table.h"
#include "stats.h"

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
  // port is taken, or the address is not this machine's). Its `workers` accept, no more clients
  // at a time than the connection limit leaves room for, given `open_connections` of every
  // port. Counts what it accepts, and fails to, into `counted` (the port's own block, written
  // under the port's accept lock).
  port(const boost::asio::ip::tcp::endpoint& endpoint, std::vector<worker*> workers,
       const std::atomic<std::size_t>& open_connections, std::size_t max_connections,
       accept_stats& counted);
  // Accepts on every socket of `listening`, which listen already (handed over by a service
  // manager); at least one.
  port(std::vector<unique_descriptor> listening, std::vector<worker*> workers,
       const std::atomic<std::size_t>& open_connections, std::size_t max_connections,
       accept_stats& counted);
  // Call stop_accepting first.
  ~port();
  port(const port&) = delete;
  port& operator=(const port&) = delete;

  // Puts the listening sockets into every worker's accept set. Throws
  // boost::system::system_error when the kernel refuses that.
  void start_accepting();

  // Takes in the clients whose connections the kernel has completed by the call (so that none is
  // reset: a balancer may have sent a request on one already), then closes the port's listening
  // sockets: new clients are refused from then on, or, on a handed-over socket that its owner
  // keeps open, wait in its queue for whoever accepts next. Once it returns no worker accepts
  // on the port. Callable from any thread, a worker's included: it takes the sockets out of the
  // workers' accept sets itself and waits for the port's accept lock alone, which a worker holds
  // only around accept calls, never while a handler runs.
  void stop_accepting();

  // What a worker's turn at accepting on one socket came to (see take_clients).
  enum class accept_turn {
    done,         // the queue is empty: the accept set tells when it is not
    more,         // the turn's batch is full: take another turn soon
    over_budget,  // the connection limit leaves no room: take another turn a little later
    failed,       // accept failed (counted and warned): take another turn after a pause
    closed,       // the port stopped accepting
  };
  // On `taker`'s thread, when its accept set reports `ready` (the tag a port put there) as
  // readable, or for another turn that a turn asked for: accepts the clients waiting on that
  // socket (up to a batch, within the connection limit's budget) and takes them in on `taker`,
  // or hands them to a worker with clearly fewer connections. The set reports a socket once
  // per new client (edge-triggered), so a turn that does not end with the queue empty must be
  // followed by another. `ready` stays valid while its port lives: `taker` holds the port from
  // `watch` until `stop_watching`, and owner_of(ready) holds it for a later turn.
  static accept_turn take_clients(void* ready, worker& taker);
  static std::shared_ptr<port> owner_of(void* ready);
  // The pauses that go with `over_budget` and `failed`.
  static std::chrono::milliseconds pause_after(accept_turn turn);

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

  // A connection of this port finished (closed, or answered its last request).
  void connection_finished();

  // Waits until every connection of this port has finished, clients accepted but not yet taken
  // in by their worker included, or `limit` has passed.
  void wait_for_connections(std::chrono::steady_clock::time_point limit);

  // `count` clients this port handed to a worker were refused by it (or closed unserved).
  void clients_taken_in(std::size_t count);
  // A client this port handed to a worker opened its connection there: the client's place in
  // the count of those not finished passes to the connection, until connection_finished.
  void client_opened_connection();

 private:
  // What the workers' accept sets report for a socket. Atomic, as the kernel hands it from the
  // thread that registers it to the one that waits.
  struct socket_tag {
    std::atomic<port*> owner;
    std::atomic<std::size_t> which;
  };
  struct listening_socket {
    unique_descriptor descriptor;
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
    socket_tag tag;
  };
  struct held_request {
    web::http::http_request request;
    std::weak_ptr<connection> on;
    worker* home;
  };

  void add_listening_socket(unique_descriptor descriptor, boost::asio::ip::tcp protocol);
  accept_turn take_clients(std::size_t which, worker& taker);
  // Under accept_mutex_: takes the sockets out of every worker's accept set.
  void leave_accept_sets();
  // Under accept_mutex_: accepts on socket `which` until `most` are taken or accept fails,
  // counting each; adds them to `taken` and returns the errno that ended it (0: `most` taken).
  int accept_into(std::size_t which, std::size_t most, std::vector<accepted_client>& taken);
  // Under accept_mutex_, once the socket is out of the accept sets: accepts on socket `which`,
  // into `taken`, until its queue is empty or accept fails, taking no more than the clients
  // queued when called and one batch.
  void take_queued_clients(std::size_t which, std::vector<accepted_client>& taken);
  // Under accept_mutex_: counts and warns of a failed accept; out of descriptors, sheds the
  // pending client with the spare descriptor.
  void on_accept_error(std::size_t which, int error);
  // Under accept_mutex_: deals `clients` to the workers in turn, through their mailboxes.
  void hand_out(std::vector<accepted_client> clients);
  // Under accept_mutex_: of `clients`, accepted by `taker`, returns those it keeps and deals the
  // rest to the workers in turn.
  std::vector<accepted_client> deal_out(worker& taker, std::vector<accepted_client> clients);

  std::size_t accept_budget() const;
  // `count` fewer unfinished clients; wakes a drain's wait when none is left.
  void finish(std::size_t count);

  std::vector<worker*> workers_;
  const std::atomic<std::size_t>& open_connections_;
  const std::size_t max_connections_;
  accept_stats& stats_;
  // Clients accepted and not yet taken in by their worker.
  std::atomic<std::size_t> in_flight_{0};
  unsigned short port_number_ = 0;
  // Accepting, the sockets, their counters and the spare descriptor: under accept_mutex_.
  std::mutex accept_mutex_;
  bool accepting_ = true;
  // A worker found the accept lock taken: its holder takes another turn.
  std::atomic<bool> look_again_{false};
  // Kept until the port goes: the accept sets' tags point into them.
  std::vector<std::unique_ptr<listening_socket>> sockets_;
  std::size_t next_worker_ = 0;
  unique_descriptor spare_descriptor_;
  listener_table listeners_;

  std::atomic<std::chrono::steady_clock::rep> drain_deadline_{0};  // 0: not draining

  mutable std::mutex tls_mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::atomic<bool> serves_tls_{false};

  // Clients accepted and not yet finished: those in flight and the open connections (a client
  // counted once from its accept to its connection's finish). A count of its own, so that a
  // connection's opening and closing take no lock.
  std::atomic<std::size_t> unfinished_{0};

  std::mutex mutex_;  // for the requests held, and the wait for every connection's finish
  std::condition_variable all_finished_;
  bool holding_requests_ = false;
  std::vector<held_request> held_;
};

}  // namespace engine
