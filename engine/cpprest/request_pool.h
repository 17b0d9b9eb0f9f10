// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The library's requests, made again from ones let go before. Making a request and letting it go
// costs about 1,700 instructions and five allocations (the request, its two completion events
// and the blank response that one of them holds), most of it building and tearing down objects
// that come out the same each time. A worker thread that keeps a `request_pool` gets each
// request it makes from a spare one when it has one; a request whose last reference goes on a
// worker thread with a pool (whoever held it, whenever it went) is put back to the state the
// library's constructor gives it and kept as a spare there; anywhere else it is deleted as
// before. So a handler that keeps its request, replies from another thread or reads the body
// later sees the library's behaviour unchanged: nothing is reused while anything refers to it.
// The reset reaches the library's private members by name (checked by the compiler against
// the pinned version, cpprest/library_pin.h).
#pragma once

#include "cpprest/library_pin.h"

#include <cpprest/http_msg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// The calling thread's spare requests while it lives; one per thread at most, on the thread that
// uses it (a worker's run). Not copyable. Spares left at its end are deleted. Its state is no
// thread_local with a destructor, which would keep the module loaded past its unloading.
class request_pool {
 public:
  request_pool();
  ~request_pool();
  request_pool(const request_pool&) = delete;
  request_pool& operator=(const request_pool&) = delete;

 private:
  friend web::http::http_request pooled_request(
      std::unique_ptr<web::http::details::_http_server_context> context);
  friend struct request_return;
  static constexpr std::size_t max_spares = 16;
  std::vector<std::unique_ptr<web::http::details::_http_request>> spares_;
  web::http::http_request shell_;  // copied for the request object, whose state is then swapped
  web::http::http_response no_response_;  // what a reset request's response event holds
  request_pool* outer_ = nullptr;
};

// A server-side request with `context`, as http_request::_create_request makes it: from one of
// the thread's spares when its pool has one. Throws std::bad_alloc.
web::http::http_request pooled_request(
    std::unique_ptr<web::http::details::_http_server_context> context);

// How many requests this thread has made from spares (for tests).
std::uint64_t requests_reused_on_this_thread();

}  // namespace engine
