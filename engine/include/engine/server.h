// The HTTP engine: worker threads, listening ports and their connections, serving cpprestsdk
// listeners. cpprestsdk drives it through `library_binding` (listener open and close, replies);
// the module owns it for as long as the module is loaded.
//
// Closing the last listener of a port drains it: the listening socket closes at once, so new
// clients are refused; requests already received, and those that arrive on open connections
// before the drain deadline, are answered with "Connection: close"; at the deadline whatever is
// left is closed. With no connection open the close returns at once. In a restart (see
// `keep_ports_for_restart`) the listening sockets stay open instead, and new clients wait in the
// kernel's queue until the next listener on that port accepts them. A port listens on every
// socket handed over for it (see inherited_sockets.h), else on one it binds.
//
// A close then waits for the calls into the listener's handler that are still running, for up
// to the handler timeout: a call still running after that goes on, no longer waited for (a
// handler that waits for its own listener's close would otherwise wait for ever). Nothing in a
// close waits for a worker thread's event loop: accepting runs on a thread of its own, so a
// handler may close another listener and wait.
//
// Thread-safety: `start`, `stop`, `add_listener` and `remove_listener` come one at a time (the
// library calls them under its own lock); `respond` may come from any thread at any time.
#pragma once

#include "engine/settings.h"

#include "engine/descriptor.h"

#include <boost/asio/ip/tcp.hpp>
#include <cpprest/http_listener.h>
#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace engine {

using library_listener = web::http::experimental::listener::details::http_listener_impl;
class accept_thread;
class inline_scheduler;
class memory_release;
class port;
class worker;

class server {
 public:
  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Reads the settings from the environment and starts the worker threads and the accept
  // thread; does nothing while they run. Throws std::invalid_argument for a bad setting.
  void start();
  // Closes every connection and joins the workers. A worker still inside a handler call that a
  // close stopped waiting for finishes that call, then closes its connections, and is joined
  // when the engine is destroyed.
  void stop();

  // Starts serving `listener`, opening its port when no other listener has it. Throws
  // boost::system::system_error when the port cannot be had, std::invalid_argument for an
  // address the engine cannot listen on.
  void add_listener(library_listener* listener);
  // Stops serving `listener`; the last listener of a port drains it (see above). Callable from a
  // pool thread while a handler waits for it: it waits for no worker's loop.
  void remove_listener(library_listener* listener);

  // A restart begins: the ports whose last listener closes from now on keep their listening
  // sockets, for listeners that open on them before `finish_restart`. Called from the module's
  // thread, before it closes the listener it replaces.
  void keep_ports_for_restart();
  // The restart is over: sockets that no listener took back are closed.
  void finish_restart();

  // Sends `reply` on the connection its request came from, or drops it when that is gone.
  // Returns a task that is already complete and runs its continuations inline.
  pplx::task<void> respond(web::http::http_response reply);

 private:
  std::shared_ptr<port> open_port(const boost::asio::ip::tcp::endpoint& endpoint);
  void remove_from_table(const std::shared_ptr<port>& from, library_listener* listener);
  bool handler_left_running_on(std::size_t worker_number) const;

  std::unique_ptr<settings> settings_;
  std::unique_ptr<accept_thread> accept_thread_;
  std::vector<std::unique_ptr<worker>> workers_;
  // Stopped while inside a handler call that a close stopped waiting for, and joined when the
  // engine goes; with the settings they run with, when the engine started anew meanwhile.
  std::vector<std::unique_ptr<worker>> retired_workers_;
  std::vector<std::unique_ptr<settings>> retired_settings_;
  std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<port>> ports_;
  // Ports whose removal left handler calls running, until the engine stops.
  std::vector<std::shared_ptr<port>> left_running_;
  // Listening sockets kept across a restart, by the endpoint their listeners asked for.
  std::atomic<bool> keeping_ports_{false};
  std::map<boost::asio::ip::tcp::endpoint, std::vector<unique_descriptor>> kept_sockets_;
  std::atomic<std::size_t> open_connections_{0};
  std::shared_mutex reply_guard_;  // held shared while a reply is passed to a worker
  bool accepting_replies_ = false;
  std::unique_ptr<inline_scheduler> inline_scheduler_;
  std::unique_ptr<memory_release> memory_release_;
};

}  // namespace engine
