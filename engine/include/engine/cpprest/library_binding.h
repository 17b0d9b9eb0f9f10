// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Plugs an HTTP server into cpprestsdk as the server under its listeners. The binding knows that
// server only by `library_server`, which engine::server implements, so that nothing of the
// library's glue includes the engine above it.
#pragma once

#include <cpprest/http_listener.h>
#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

namespace engine {

// The library's side of an open listener, as the library hands it to its server.
using library_listener = web::http::experimental::listener::details::http_listener_impl;

// What cpprestsdk asks of its HTTP server: each call as engine::server documents it. What a call
// throws reaches the library as a std::runtime_error with the same message.
class library_server {
 public:
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void add_listener(library_listener* listener) = 0;
  virtual void remove_listener(library_listener* listener) = 0;
  virtual pplx::task<void> respond(web::http::http_response reply) = 0;

 protected:
  ~library_server() = default;
};

// Makes `engine` the library's server for the listeners opened from now on. The library deletes
// its server object when its last listener closes, so call this before every open; it does
// nothing while the library has listeners open. `engine` must outlive those listeners. Not
// thread-safe with respect to opening or closing listeners.
void use_as_library_server(library_server& engine);

}  // namespace engine
