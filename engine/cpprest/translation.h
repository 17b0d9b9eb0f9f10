// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The library half of the translation between the messages the engine reads and writes (http1/) and
// cpprestsdk's, which the listener and its handlers see. Functions of their arguments alone;
// thread-safe for distinct arguments.
#pragma once

#include "cpprest/library_pin.h"
#include "http1/answer_writer.h"
#include "http1/request_reader.h"

#include <cpprest/http_msg.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The library's URI of the last request target translated: most clients ask for the same few
// targets again and again, and a URI costs far more to parse than to copy. One per thread that
// translates (a worker has one); not thread-safe.
class last_target_uri {
 public:
  // The URI of `target` made fit for the library (see http1/request_target.h); throws
  // web::uri_exception as web::uri does, and then keeps the URI it had.
  const web::uri& of(std::string_view target);

 private:
  std::string target_;
  web::uri uri_;
  bool known_ = false;
};

// A cpprestsdk request (made from one of the thread's spares when it keeps a request_pool: see
// request_pool.h) with the method, target, version, headers and whole body of `message`,
// whose body is moved out into a memory_body that closes with `closed` (a complete task) and,
// when `on_body_freed` is given, calls it with the body's capacity as it is destroyed.
// `context` travels with the request and comes back with its reply. `uris`, when given, saves
// parsing a target it parsed last. Throws web::uri_exception when the target is not a URI the
// library accepts; the body then stays in `message`.
web::http::http_request to_library_request(
    request_message& message, const std::string& remote_address,
    std::unique_ptr<web::http::details::_http_server_context> context,
    const pplx::task<void>& closed, void (*on_body_freed)(std::size_t) = nullptr,
    last_target_uri* uris = nullptr);

// Appends to `wire` the answer to send for `reply` with `body` (see http1/answer_writer.h, which
// writes it, and throws std::invalid_argument as it says for a reply that cannot go on the wire
// as it is): its status, reason (the standard one when the reply has none) and headers as set;
// `close` must be set when the reply itself asks to close (see `reply_asks_to_close`). `kept`,
// when given, is the head of the last answer written with it, used and kept as
// http1/answer_writer.h says.
void append_answer(std::string& wire, const web::http::http_response& reply,
                   std::string_view body, bool head_request, bool close,
                   unsigned request_version, kept_answer_head* kept = nullptr);

// As append_answer, with the reply's body read in place from its stream, when the stream holds it
// all in memory (as a reply built from a string or a buffer does): true then, and the body is
// not copied; false, with nothing appended, when the body must be read asynchronously. Throws
// as append_answer does.
bool append_answer_in_memory(std::string& wire, const web::http::http_response& reply,
                             bool head_request, bool close, unsigned request_version,
                             kept_answer_head* kept = nullptr);

// Whether the handler set "Connection: close" on its reply.
bool reply_asks_to_close(const web::http::http_response& reply);

}  // namespace engine
