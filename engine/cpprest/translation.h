// Between Boost.Beast's messages, which the engine reads and writes, and cpprestsdk's, which the
// listener and its handlers see.
#pragma once

#include "cpprest/library_pin.h"
#include "http1/request_reader.h"

#include <boost/beast/http/status.hpp>
#include <cpprest/http_msg.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// A cpprestsdk request with the method, target, version, headers and whole body of `message`,
// whose body is moved out into a memory_body that closes with `closed` (a complete task) and,
// when `on_body_freed` is given, calls it with the body's capacity as it is destroyed.
// `context` travels with the request and comes back with its reply. Throws web::uri_exception
// when the target is not a URI the library accepts; the body then stays in `message`.
web::http::http_request to_library_request(
    request_message& message, const std::string& remote_address,
    std::unique_ptr<web::http::details::_http_server_context> context,
    const pplx::task<void>& closed, void (*on_body_freed)(std::size_t) = nullptr);

// The reply's body when its stream holds it all in memory (as a reply built from a string or a
// buffer does), read without waiting; nothing when it must be read asynchronously.
std::optional<std::string> body_in_memory(const web::http::http_response& reply);

// Appends to `wire` the answer to send for `reply`, as bytes ready for the socket: its status,
// reason (the standard one when the reply has none) and headers as set, then the Date; the
// body's real length as Content-Length (no body bytes for HEAD, nor for 1xx, 204 and 304); and
// "Connection: close" when `close` is set (which it must be when the reply itself asks to close:
// see `reply_asks_to_close`), or "keep-alive" to an HTTP/1.0 client. Throws
// std::invalid_argument, leaving `wire` as it was and saying why in its message, for a reply
// that cannot go on the wire as it is: a status outside 200-599 (the engine sends the interim
// answers itself), a reason phrase with a CR, LF or NUL, or a header it would send with a name
// that is not a token or a value with a CR, LF or NUL (each would let the handler's text end a
// line: response splitting).
void append_answer(std::string& wire, const web::http::http_response& reply,
                   std::string_view body, bool head_request, bool close,
                   unsigned request_version);

// Whether the handler set "Connection: close" on its reply.
bool reply_asks_to_close(const web::http::http_response& reply);

// Appends to `wire` a bodiless answer of the engine's own (400, 413, 505 and the like), which
// always closes the connection. It carries nothing of the request it answers.
void append_error_answer(std::string& wire, boost::beast::http::status status);

}  // namespace engine
