// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// What a session needs from above: the limits it keeps, and its owner (the worker it lives on),
// through which it reaches its port, the glue to cpprestsdk, the counters and the shared
// buffers. The session calls its owner a few times per request, virtually; what it does on its
// stream, the request path proper, it calls directly (see session.h).
#pragma once

#include "http1/events.h"
#include "http1/mailbox.h"
#include "http1/request_reader.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace engine {

class connection;

// A session's deadlines and sizes, as the engine's settings give them (engine/settings.h says
// what each one is).
struct session_limits {
  std::chrono::milliseconds header_timeout;
  std::chrono::milliseconds body_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds handler_timeout;
  std::chrono::milliseconds send_timeout;
  std::size_t max_header_bytes;
  std::size_t max_body_bytes;
  std::size_t max_body_memory_bytes;
  std::size_t max_requests_per_connection;
};

// Implemented by the worker. Every member is called on the owner's thread, where its sessions
// live; those it returns (the mailbox, the completed task) are usable from any thread.
class session_owner {
 public:
  // The owner's thread, where its sessions live.
  virtual std::thread::id thread_id() const = 0;
  // Work for the owner's thread, from any thread; and a completed task, handed back for every
  // reply to the owner's sessions.
  virtual const std::shared_ptr<mailbox>& inbox() const = 0;
  virtual const pplx::task<void>& ready_reply() const = 0;

  // `from` finished (closed, or answered its last request), for its port's count.
  virtual void connection_finished(connection& from) = 0;
  // `from` closed: the owner lets it go (it may be destroyed once the call returns to it).
  virtual void forget(connection& from) = 0;

  // A read buffer and an answer's storage from those given back, and given back for reuse.
  virtual boost::beast::flat_buffer take_read_buffer() = 0;
  virtual void give_back(boost::beast::flat_buffer buffer) = 0;
  virtual std::string take_answer_storage() = 0;
  virtual void give_back(std::string storage) = 0;

  // Whether an idle session may keep a read buffer and read straight into it; each grant is
  // ended once.
  virtual bool begin_idle_read() = 0;
  virtual void end_idle_read() = 0;

  // The request `message`, read on `from`, as cpprestsdk's: its body is moved out, and, when
  // `body_shared`, gives its share of the body budget back as it is freed (see body_budget.h).
  // Throws std::exception when the target is not a URI the library takes; `message` then keeps
  // its body.
  virtual web::http::http_request library_request(request_message& message, connection& from,
                                                  bool body_shared) = 0;
  // Hands `request`, read on `from`, to the listener of `from`'s port (see port::dispatch).
  virtual void dispatch(web::http::http_request& request, connection& from) = 0;

  // The listener's reply, for the answer: see cpprest/translation.h, which each of these calls.
  virtual bool reply_asks_to_close(const web::http::http_response& reply) = 0;
  virtual bool append_answer_in_memory(std::string& wire, const web::http::http_response& reply,
                                       bool head_request, bool close,
                                       unsigned request_version) = 0;
  virtual void append_answer(std::string& wire, const web::http::http_response& reply,
                             std::string_view body, bool head_request, bool close,
                             unsigned request_version) = 0;

  // Counting: bytes read off a stream; an answer whose last byte went to the kernel, `taken`
  // after its request's last byte arrived; an answer the engine made itself; a TLS handshake.
  virtual void count_bytes_read(std::size_t bytes) = 0;
  virtual void count_answer(request_method method, unsigned code, std::size_t bytes_written,
                            std::chrono::nanoseconds taken) = 0;
  virtual void count(engine_answer what) = 0;
  virtual void count(tls_handshake result) = 0;

 protected:
  ~session_owner() = default;
};

}  // namespace engine
