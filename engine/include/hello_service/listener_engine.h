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
