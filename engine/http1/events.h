// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// What a session reports to its owner for counting (see session_owner.h): why connections end,
// the answers the engine made itself, TLS handshakes, and the methods requests are counted by.
// The root's stats (stats.h) keep a counter for each value and name it for the metrics.
#pragma once

#include <cstdint>

namespace engine {

// Why a connection ended, as `hello_service_http_connections_closed_total{reason}` says.
enum class close_reason : std::uint8_t {
  client_closed,   // the client closed or reset it
  idle_timeout,    // keep-alive wait for a next request ran out
  header_timeout,  // the request line and headers did not arrive in time
  body_timeout,    // the request body did not arrive in time
  send_timeout,    // the client did not take its answer in time
  evicted,         // closed to make room at the connection limit
  refused,         // waited at the connection limit for room and got none
  protocol_error,  // the engine refused a request (4xx) and closed
  server_error,    // the engine answered 500 or 503 itself and closed
  last_answer,     // closed after an answer with "Connection: close" (the client's or the limit's)
  drain,           // its port closed (a stop), or a restart left its port without a listener
  stopped,         // the engine stopped with the connection still open
  count_
};

// Answers the engine made itself, as `hello_service_http_engine_answers_total{code,reason}`.
enum class engine_answer : std::uint8_t {
  bad_request,        // 400: the request breaks HTTP/1.1 framing or syntax
  bad_target,         // 400: a target the library cannot take as a URI
  body_too_large,     // 413: HELLO_MAX_BODY_BYTES
  uri_too_long,       // 414: the request line alone exceeds HELLO_MAX_HEADER_BYTES
  header_too_large,   // 431: HELLO_MAX_HEADER_BYTES
  not_implemented,    // 501: a transfer coding other than chunked
  other_refusal,      // another 4xx from the request reader
  plain_http,         // 400: plain HTTP sent to a TLS port
  reply_unsendable,   // 500: the listener's reply cannot be put on the wire
  reply_body_failed,  // 500: the reply's body stream failed
  handler_timeout,    // 503: the listener did not reply within HELLO_HANDLER_TIMEOUT_MS
  no_listener,        // 503: no listener serves the port any more
  count_
};

// TLS handshakes, as `hello_service_tls_handshakes_total{result}` says.
enum class tls_handshake : std::uint8_t {
  full,     // a new session
  resumed,  // a session ticket or the port's session cache
  failed,   // an alert, or a client that left (at its deadline: a header timeout; plain HTTP: an
            // engine answer)
  count_
};

// The methods requests are counted by; `none` when the engine refused a request before its
// method was read.
enum class request_method : std::uint8_t {
  get, head, post, put, delete_, options, patch, connect, trace, other, none, count_
};

}  // namespace engine
