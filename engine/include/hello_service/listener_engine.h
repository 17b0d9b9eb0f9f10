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
// drains the old listener's connections, as a stop does.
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
  // HELLO_* setting, an address the engine cannot serve such as https://).
  pplx::task<void> open(web::http::experimental::listener::http_listener& listener);

 private:
  struct state;  // the engine itself, out of the module's namespaces
  std::unique_ptr<state> state_;
};

}  // namespace hello_service
