// engine/include/hello_service: the engine as the module kit offers it.
// The project's HTTP engine under cpprestsdk's http_listener, for service modules: the server
// that service-host's own module runs on (its bounds, timeouts, drain, connection limit and
// sockets handed over by systemd, set by the HELLO_* variables), instead of cpprestsdk's stock
// Linux server, which is a test server.
//
//   hello_service::listener_engine engine;  // declared before the listeners: outlives them
//   http_listener listener(U("http://*:30000"));
//   ...
//   engine.open(listener).wait();           // instead of listener.open()
//
// The engine starts its threads when its first listener opens and stops them when its last one
// closes (`http_listener::close`, as usual); closing drains the listener's connections as the
// hello module's do. Not thread-safe: open and close listeners one at a time, as OnInitialize and
// OnShutdown are called.
//
// What a handler may do with listeners, and wait for (handlers run on the engine's worker
// threads, HELLO_THREADS of them; a handler that waits holds its thread):
// - open a listener and wait: the open needs no worker;
// - close another listener and wait: the close completes within HELLO_DRAIN_TIMEOUT_MS and half
//   a second (that listener's connections on the waiting handler's own thread are drained once
//   the handler returns);
// - close its own listener, and not wait: the close completes once the handler has returned and
//   the listener has drained. Waiting for it waits on itself: a close waits for the listener's
//   running handlers, so this one stops waiting only after HELLO_HANDLER_TIMEOUT_MS (the engine
//   writes a warning); and once the engine's last listener has closed, the library hands it no
//   reply. Reply first, or close from another thread.
// A close waits for its listener's running handlers for up to HELLO_HANDLER_TIMEOUT_MS after the
// drain; a handler still running then is no longer waited for, and what it uses must outlive it.
// A module that restarts itself in OnInitialize (closing its listener, then opening a new one)
// drains the old listener's connections, as a stop does, unless it does so in a
// `restart_window` (below).
//
// An https:// listener needs an SSL context callback in its configuration
// (http_listener_config::set_ssl_context_callback) that loads its certificate and key; the
// engine calls it once, before the port opens, on a context with secure defaults (TLS 1.2 and
// 1.3, Mozilla's "intermediate" suites), which it may change. Without a callback, or when the
// callback throws, the open fails with the reason.
#pragma once

#include <cpprest/http_listener.h>

#include <memory>

namespace hello_service {

class listener_engine {
 public:
  listener_engine();
  // Listeners still open must be closed first; destroying the engine under them is undefined.
  ~listener_engine();
  listener_engine(const listener_engine&) = delete;
  listener_engine& operator=(const listener_engine&) = delete;

  // Opens `listener` on this engine. Returns the library's task for the open: it completes once
  // the listener serves, or holds the exception that says why not (the port is taken, a bad
  // HELLO_* setting, an https:// listener without a certificate).
  pplx::task<void> open(web::http::experimental::listener::http_listener& listener);

  // While one lives, listeners that close leave their ports open, serving their connections,
  // for the listeners opened on the same addresses before it ends: a module that restarts itself
  // (OnInitialize again, at a SIGHUP) refuses no client and drains nothing. An https:// listener
  // opened in the window gives its port a new TLS context from its callback (a renewed
  // certificate): new connections take it, open ones keep theirs. A port that no new listener
  // took drains when the window ends. One at a time, on the thread that opens and closes.
  class restart_window {
   public:
    explicit restart_window(listener_engine& engine);
    ~restart_window();
    restart_window(const restart_window&) = delete;
    restart_window& operator=(const restart_window&) = delete;

   private:
    listener_engine& engine_;
  };

 private:
  struct state;  // the engine itself, out of the module's namespaces
  std::unique_ptr<state> state_;
};

}  // namespace hello_service
