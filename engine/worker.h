// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One event loop on one thread, and the connections that live on it. A connection stays on the
// worker that accepted it for its whole life, and the listener's handler runs on that thread, so
// a request is read, handled and answered without crossing threads.
// Thread-safety: a worker's members run on its thread, unless one says otherwise; its mailbox
// takes work from any thread.
#pragma once

#include "cpprest/translation.h"
#include "http1/session_owner.h"
#include "net/descriptor.h"
#include "net/exclusive_wakeup.h"
#include "port.h"
#include "stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

class connection;
class memory_release;
struct settings;

class worker final : public session_owner {
 public:
  // Starts the thread. `number` is this worker's place among the server's workers, from 0.
  // `open_connections` counts the connections of every worker; `memory` is told of it after each
  // sweep. `ready_reply` is a completed task, handed back for every reply to this worker's
  // connections. `counted` is this worker's block of counters, which only its thread writes.
  worker(const settings& limits, std::size_t number, std::atomic<std::size_t>& open_connections,
         memory_release& memory, pplx::task<void> ready_reply, worker_stats& counted);
  // Closes every connection, stops the loop and joins the thread (see request_stop).
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Closes the inbox and has the loop close every connection and end, once it has run what it
  // runs now (a handler, maybe); returns at once. The destructor then waits for that.
  void request_stop();

  boost::asio::io_context& context() { return context_; }
  const std::shared_ptr<mailbox>& inbox() const override { return inbox_; }
  std::thread::id thread_id() const override { return thread_.get_id(); }
  std::size_t number() const { return number_; }
  const pplx::task<void>& ready_reply() const override { return ready_reply_; }
  // On this worker's thread: its counters.
  worker_stats& stats() { return stats_; }

  // On this worker's thread: takes in `client`, accepted for `owner`, and tells `owner` once it
  // is taken in (`port::client_opened_connection`) or refused (`port::clients_taken_in`). At the connection limit it first closes
  // the connection that is least useful (idle or lingering, or a slow client: see worker.cpp).
  // When none may be closed yet, the client waits, after those already waiting, until one may
  // or a connection closes; it is refused when that takes longer than two seconds.
  void adopt(const accepted_client& client, const std::shared_ptr<port>& owner);

  // The epoll set of listening sockets this worker accepts on itself (see port::take_clients),
  // which tells which of them have clients, and the wake-up that they end for one idle worker at
  // a time. Ports add their sockets to both, and take them out, from any thread.
  int accept_set() const { return accept_set_.get(); }
  const exclusive_wakeup& wakeup() const { return wakeup_; }
  // On this worker's thread: holds `owner` alive while its sockets may be in the accept set
  // (from before `owner` adds them: it posts this right after); stop_watching(owner) lets go
  // (posted once they are out).
  void watch(const std::shared_ptr<port>& owner);
  // On this worker's thread: a turn at accepting on the socket `ready` tags, as if the accept
  // set had reported it (for clients that were waiting before the socket was in any set).
  void take_turn(void* ready);
  void stop_watching(const port* owner);

  // This worker's open connections, from any thread (a moment's figure).
  std::size_t connection_count() const { return connection_count_.load(std::memory_order_relaxed); }

  // On this worker's thread: what its connections call (see http1/session_owner.h). The port's
  // count of its connections; and a connection that closes.
  void connection_finished(connection& from) override;
  void forget(connection& gone) override;

  // On this worker's thread: a read buffer, from those that idle connections gave back when
  // there are any; and one given back, kept for the next reader (up to a few dozen).
  boost::beast::flat_buffer take_read_buffer() override;
  void give_back(boost::beast::flat_buffer buffer) override;
  // The same for an answer's storage: empty, with its capacity kept (up to a few dozen).
  std::string take_answer_storage() override;
  void give_back(std::string storage) override;

  // On this worker's thread: whether an idle connection may keep a read buffer and read straight
  // into it, which saves a system call per request over waiting for readability first (Asio
  // re-arms the descriptor for each wait). Granted to a few dozen connections at a time, so that
  // idle memory stays small however many connections idle; each grant is ended once.
  bool begin_idle_read() override;
  void end_idle_read() override;

  // On this worker's thread: requests and replies through cpprestsdk's glue (cpprest/), and the
  // connections' counts into this worker's counters.
  web::http::http_request library_request(request_message& message, connection& from,
                                          bool body_shared) override;
  void dispatch(web::http::http_request& request, connection& from) override;
  bool reply_asks_to_close(const web::http::http_response& reply) override;
  bool append_answer_in_memory(std::string& wire, const web::http::http_response& reply,
                               bool head_request, bool close,
                               unsigned request_version) override;
  void append_answer(std::string& wire, const web::http::http_response& reply,
                     std::string_view body, bool head_request, bool close,
                     unsigned request_version) override;
  void count_bytes_read(std::size_t bytes) override { stats_.bytes_read.add(bytes); }
  void count_answer(request_method method, unsigned code, std::size_t bytes_written,
                    std::chrono::nanoseconds taken) override;
  void count(engine_answer what) override { stats_.count_engine_answer(what); }
  void count(tls_handshake result) override { stats_.count_tls_handshake(result); }

  // On this worker's thread: begins the drain of `closing`'s connections; its clients that wait
  // for room are taken in at once, to be answered and closed with the rest.
  void drain(const port* closing, std::chrono::steady_clock::time_point deadline);

 private:
  // A client accepted at the connection limit, waiting for room.
  struct waiting_client {
    accepted_client client;
    std::shared_ptr<port> owner;
    std::chrono::steady_clock::time_point since;
  };

  void run();
  void wait_for_clients();
  void take_clients();
  void take_turn_later(void* ready, std::chrono::milliseconds pause);
  bool at_limit() const;
  bool evict_one();
  // Takes in the clients that wait, in order, while there is room or a connection to close for
  // them; refuses those that waited too long.
  void admit_waiting();
  // Each tells `owner` that the client is settled (port::client_opened_connection or
  // port::clients_taken_in).
  void take_in(const accepted_client& client, const std::shared_ptr<port>& owner);
  void refuse(const waiting_client& waiting);
  void sweep();
  void close_all();

  const settings& limits_;
  const session_limits session_limits_;
  const std::size_t number_;
  std::atomic<std::size_t>& open_connections_;
  memory_release& memory_;
  const pplx::task<void> ready_reply_;
  worker_stats& stats_;
  std::uint64_t releases_seen_ = 0;  // of memory_'s releases, for this worker's own heap
  // One thread runs the loop, and every socket and descriptor on it is read, written, waited
  // for and closed on that thread alone (other threads post work to it): Asio need not lock each
  // descriptor's state for every operation. Posting and timers still lock.
  boost::asio::io_context context_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::shared_ptr<mailbox> inbox_;
  boost::asio::steady_timer sweep_timer_;
  // In no order: the last one takes the place of one that closes (connection::place_in_worker),
  // so that a new connection costs no list node of its own.
  std::vector<std::shared_ptr<connection>> connections_;
  std::atomic<std::size_t> connection_count_{0};  // connections_.size(), for other threads
  const unique_descriptor accept_set_;
  exclusive_wakeup wakeup_;
  std::vector<std::shared_ptr<port>> watched_;
  // The listening sockets (their tags) that have a turn of this worker's queued or waiting out a
  // pause: one such turn at a time each (see take_turn).
  std::vector<void*> turns_waiting_;
  std::deque<waiting_client> waiting_;
  bool admission_posted_ = false;
  std::vector<boost::beast::flat_buffer> spare_buffers_;
  std::vector<std::string> spare_answer_storage_;
  last_target_uri request_uris_;
  kept_answer_head answer_head_;
  std::size_t idle_readers_ = 0;
  bool stop_requested_ = false;
  std::thread thread_;
};

}  // namespace engine
