// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The HTTP engine: worker threads, listening ports and their connections, serving cpprestsdk
// listeners. cpprestsdk drives it through `library_binding` (listener open and close, replies);
// the module owns it for as long as the module is loaded.
//
// A port listens on every socket handed over for it (see engine/socket_handover.h), else on one it
// binds. Closing the last listener of a port drains it: the port's listening sockets close at
// once (the clients the kernel had already taken in are accepted first), so new clients are
// refused; requests already received, and those that arrive on open connections before the
// drain deadline, are answered with "Connection: close"; at the deadline whatever is left is
// closed. With no connection open the close returns at once. A close then waits for the calls
// into the listener's handler that are still running, for up to the handler timeout: a call
// still running after that goes on, no longer waited for (a handler that waits for its own
// listener's close would otherwise wait for ever). Nothing in a close waits for a worker
// thread's event loop: the workers accept for themselves, but stopping a port's accepting waits
// only for an accept call in progress (see port.h), so a handler may close another listener and
// wait.
//
// In a restart (see `keep_ports_for_restart`) nothing drains and nothing waits: the port of the
// listener being replaced goes on accepting, its connections stay open, and a request that
// arrives between the old listener's close and the next one's open on that address waits for
// the next listener, which then serves the port, old connections and new alike. The engine's
// threads and settings stay as they are, also while the library counts no listener. A port that
// no listener takes back before `finish_restart` drains then as above, answering 503 to what
// waited and to what arrives during its drain, since no listener is left to answer.
//
// Requests on one connection are answered in order, one at a time, by whichever listener serves
// the port when each is dispatched.
//
// Thread-safety: `start`, `stop`, `add_listener` and `remove_listener` come one at a time (the
// library calls them under its own lock), as do `keep_ports_for_restart` and `finish_restart`,
// from the module's thread around a restart's close and open; `respond` may come from any thread
// at any time.
#pragma once

#include "engine/cpprest/library_binding.h"
#include "engine/settings.h"

#include <boost/asio/ip/tcp.hpp>
#include <cpprest/http_listener.h>
#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace engine {

class engine_stats;
class inline_scheduler;
class memory_release;
class metrics_endpoint;
class port;
class worker;

class server final : public library_server {
 public:
  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Reads the settings from the environment and starts the worker threads and the accept
  // thread; does nothing while they run (in a restart). Throws std::invalid_argument for a bad
  // setting.
  void start() override;
  // Closes every connection and joins the workers; in a restart, does nothing until
  // `finish_restart`. A worker still inside a handler call that a close stopped waiting for
  // finishes that call, then closes its connections, and is joined when the engine is destroyed.
  void stop() override;

  // Starts serving `listener`, opening its port when no other listener has it. Throws
  // boost::system::system_error when the port cannot be had, std::invalid_argument for an
  // address the engine cannot listen on.
  void add_listener(library_listener* listener) override;
  // Stops serving `listener`; the last listener of a port drains it (see above). Callable from a
  // pool thread while a handler waits for it: it waits for no worker's loop.
  void remove_listener(library_listener* listener) override;

  // A restart begins: the ports whose last listener closes from now on go on serving, for
  // listeners that open on the same address before `finish_restart`. Called from the module's
  // thread, before it closes the listener it replaces.
  void keep_ports_for_restart();
  // The restart is over: ports that no listener took back drain (see above), and an engine left
  // without a listener stops, once their drain is over.
  void finish_restart();

  // The counters, summed at this moment (see stats.h). Callable from any thread.
  std::string metrics_text() const;
  std::uint64_t requests_answered() const;
  std::size_t open_connections() const { return open_connections_.load(std::memory_order_relaxed); }

  // Sends `reply` on the connection its request came from, or drops it when that is gone.
  // Returns a task that is already complete and runs its continuations inline.
  pplx::task<void> respond(web::http::http_response reply) override;

 private:
  std::shared_ptr<port> open_port(const boost::asio::ip::tcp::endpoint& endpoint);
  void drain(const std::shared_ptr<port>& closing, std::chrono::steady_clock::time_point deadline);
  void remove_from_table(const std::shared_ptr<port>& from, library_listener* listener);
  bool handler_left_running_on(std::size_t worker_number) const;
  void stop_now();

  std::unique_ptr<settings> settings_;
  std::vector<std::unique_ptr<worker>> workers_;
  // Stopped while inside a handler call that a close stopped waiting for, and joined when the
  // engine goes; with the settings they run with, when the engine started anew meanwhile.
  std::vector<std::unique_ptr<worker>> retired_workers_;
  std::vector<std::unique_ptr<settings>> retired_settings_;
  std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<port>> ports_;
  // Ports whose removal left handler calls running, until the engine stops.
  std::vector<std::shared_ptr<port>> left_running_;
  // In a restart: ports whose last listener closed, by the endpoint their listeners asked for,
  // serving on until the next listener on it opens; and whether the library stopped the engine.
  std::atomic<bool> keeping_ports_{false};
  std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<port>> kept_ports_;
  bool stop_deferred_ = false;
  std::atomic<std::size_t> open_connections_{0};
  std::shared_mutex reply_guard_;  // held shared while a reply is passed to a worker
  bool accepting_replies_ = false;
  std::unique_ptr<inline_scheduler> inline_scheduler_;
  std::unique_ptr<memory_release> memory_release_;
  // Outlives every worker and port, whose blocks it holds.
  std::unique_ptr<engine_stats> stats_;
  std::unique_ptr<metrics_endpoint> metrics_;  // while started, when HELLO_METRICS_LISTEN is set
};

}  // namespace engine
