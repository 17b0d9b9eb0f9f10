// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// One client connection.
#include "http1/session.h"

#include "http1/answer_writer.h"
#include "http1/body_budget.h"
#include "http1/warnings.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cpprest/containerstream.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace engine {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using error_code = boost::system::error_code;

constexpr std::size_t read_size = 4096;
// A read buffer that grew past this (a large header) is not kept by an idle connection.
constexpr std::size_t kept_read_capacity = 2 * read_size;
// An idle connection that reads into a buffer of its own gives it up after this long: the worker
// grants few such reads, and they are for connections that are busy.
constexpr std::chrono::milliseconds park_after(1000);
// An answer's storage up to this size is kept for the connection's next answer.
constexpr std::size_t kept_answer_capacity = 1024;
// Answers to pipelined requests are held while they come to less than this, and go out
// together (see `hold_answer`). Some 16 small answers; about what the socket itself takes before
// it holds a client that does not read (see `bound_unsent_answers`), so that holding does not
// double what such a client costs.
constexpr std::size_t held_answer_bytes = 2048;
// The storage a connection that pipelines keeps for its next batch of answers.
constexpr std::size_t kept_batch_capacity = 2 * held_answer_bytes;
// After a final answer the connection is shut for sending and what the client still sends is
// read and dropped for this long, so that closing does not reset the connection (which could
// destroy the answer before the client read it).
constexpr std::chrono::milliseconds linger_time(2000);

constexpr char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";

// See `bound_unsent_answers`: some eight small answers, or one segment burst of a large one.
constexpr int pipelined_unsent_bytes = 1024;

// What a connection closed at its deadline failed to do, for the engine's warning; nothing for
// the deadlines that end a connection in the normal course (keep-alive, lingering).
const char* waited_for(connection::phase phase) {
  switch (phase) {
    case connection::phase::handshaking:
      return "no complete TLS handshake";
    case connection::phase::reading_header:
      return "no complete request header";
    case connection::phase::reading_body:
      return "no complete request body";
    case connection::phase::writing:
      return "the client did not take its answer";
    default:
      return nullptr;
  }
}

request_method method_of(beast_http::verb verb) {
  switch (verb) {
    case beast_http::verb::get: return request_method::get;
    case beast_http::verb::head: return request_method::head;
    case beast_http::verb::post: return request_method::post;
    case beast_http::verb::put: return request_method::put;
    case beast_http::verb::delete_: return request_method::delete_;
    case beast_http::verb::options: return request_method::options;
    case beast_http::verb::patch: return request_method::patch;
    case beast_http::verb::connect: return request_method::connect;
    case beast_http::verb::trace: return request_method::trace;
    default: return request_method::other;
  }
}

engine_answer refusal_of(beast_http::status status) {
  switch (status) {
    case beast_http::status::bad_request: return engine_answer::bad_request;
    case beast_http::status::payload_too_large: return engine_answer::body_too_large;
    case beast_http::status::uri_too_long: return engine_answer::uri_too_long;
    case beast_http::status::request_header_fields_too_large: return engine_answer::header_too_large;
    case beast_http::status::not_implemented: return engine_answer::not_implemented;
    default: return engine_answer::other_refusal;
  }
}

// Whether `request` lets its connection stay open after the answer, as Beast's keep_alive() says
// (its first Connection field decides). The field is found by its code in the fields' order,
// where Beast's lookup compares names letter by letter without regard to case, and a value that
// is the one token its version heeds (what a client that closes each connection sends) is read
// without Beast's token list: the two took more instructions than the rest of the header.
bool keeps_alive(const request_message& request) {
  const auto connection_field =
      std::find_if(request.begin(), request.end(), [](const auto& field) {
        return field.name() == beast_http::field::connection;
      });
  if (connection_field == request.end()) return request.version() >= 11;
  const boost::beast::string_view value = connection_field->value();
  if (request.version() >= 11 && boost::beast::iequals(value, "close")) return false;
  if (request.version() < 11 && boost::beast::iequals(value, "keep-alive")) return true;
  return request.keep_alive();
}

// Why a connection closed at its deadline ended, for the counters.
close_reason timed_out_in(connection::phase phase, close_reason settled) {
  switch (phase) {
    case connection::phase::idle:
      return close_reason::idle_timeout;
    case connection::phase::handshaking:  // the handshake has the header's deadline
    case connection::phase::reading_header:
      return close_reason::header_timeout;
    case connection::phase::reading_body:
      return close_reason::body_timeout;
    case connection::phase::writing:
      return close_reason::send_timeout;
    default:
      return settled;
  }
}

}  // namespace

connection::connection(std::string&& remote_address, session_owner& home,
                       std::shared_ptr<port> owner, const session_limits& limits)
    : home_(home),
      home_thread_(home.thread_id()),
      inbox_(home.inbox()),
      ready_reply_(home.ready_reply()),
      port_(std::move(owner)),
      limits_(limits),
      remote_address_(std::move(remote_address)),
      reader_(limits.max_header_bytes, limits.max_body_bytes) {}

connection::~connection() = default;

void connection::enter(phase next, clock::duration allowed, clock::time_point now) {
  phase_ = next;
  phase_since_ = now;
  deadline_ = phase_since_ + allowed;
  if (drain_deadline_ && *drain_deadline_ < deadline_) deadline_ = *drain_deadline_;
}

void connection::drain(clock::time_point deadline) {
  drain_deadline_ = deadline;
  if (deadline < deadline_) deadline_ = deadline;
}

template <typename Stream>
session<Stream>::session(Stream&& stream, std::string&& remote_address, session_owner& home,
                         std::shared_ptr<port> owner, const session_limits& limits)
    : connection(std::move(remote_address), home, std::move(owner), limits),
      stream_(std::move(stream)) {}

template <typename Stream>
session<Stream>::~session() = default;

// A TLS handshake has the header's deadline: a client that is slow to shake hands is treated
// as one slow to send its header.
template <typename Stream>
void session<Stream>::start() {
  if constexpr (Stream::needs_handshake) {
    enter(phase::handshaking, limits_.header_timeout);
    stream_.async_handshake([self = self()](const error_code& error) { self->on_handshake(error); });
  } else {
    wait_for_request();
  }
}

template <typename Stream>
void session<Stream>::on_handshake(const error_code& error) {
  if (phase_ == phase::closed) return;
  if (error == tls_error::plain_http) {
    // The stream answered 400; what the client still sends is read and dropped before closing.
    warn(warning_kind::refused_request, [&] {
      return "answered 400 Bad Request to " + remote_address_ +
             " and closed the connection: it sent plain HTTP to a TLS port";
    });
    home_.count(engine_answer::plain_http);
    close_reason_ = close_reason::protocol_error;
    return linger();
  }
  if constexpr (Stream::needs_handshake) {
    home_.count(error              ? tls_handshake::failed
                : stream_.resumed() ? tls_handshake::resumed
                                    : tls_handshake::full);
  }
  if (error) return close();
  wait_for_request();
}

// Through the loop's own executor where the socket's wraps one: a post through the socket's
// polymorphic executor copies it and re-wraps it first, some 200 instructions a request.
template <typename Stream>
template <typename Next>
void session<Stream>::post_to_loop(Next next) {
  using loop_executor = asio::io_context::executor_type;
  const typename Stream::executor_type executor = stream_.get_executor();
  if (const auto* loop = executor.template target<loop_executor>()) {
    return asio::post(*loop, std::move(next));
  }
  asio::post(executor, std::move(next));
}

// An idle connection reads straight into its buffer while its worker grants it that; otherwise,
// and once it has idled for `park_after`, it holds no read buffer: it gives its own back, reads
// the first bytes of its next request into a small array, and only then takes one.
template <typename Stream>
void session<Stream>::wait_for_request(clock::time_point now) {
  client_is_done_ = false;
  if (input_.size() > 0) {
    enter(phase::reading_header, limits_.header_timeout, now);
    process_input(now);
    return;
  }
  enter(phase::idle, limits_.idle_timeout, now);
  if (input_.capacity() > kept_read_capacity) input_ = boost::beast::flat_buffer();
  if (home_.begin_idle_read()) {
    reading_while_idle_ = true;
    // Asio tries every read at once. Started now, right after an answer, it would find nothing
    // and cost a system call; started once the handlers already queued have run, it usually
    // finds the client's next request.
    return post_to_loop([self = self()] { self->start_idle_read(); });
  }
  // For the same reason, from the event loop.
  post_to_loop([self = self()] {
    if (self->phase_ == phase::idle) self->wait_until_readable();
  });
}

template <typename Stream>
void session<Stream>::start_idle_read() {
  if (phase_ != phase::idle || !reading_while_idle_) return;  // closed meanwhile
  if (std::exchange(parking_, false)) {
    end_idle_read();
    return wait_until_readable();
  }
  read_more();
}

// Waiting without a read buffer, the connection holds no answer storage either: it is one of
// many idle ones; both go back to the worker, for the next connection that reads or answers. It
// waits in a read into a small array of its own rather than for readability: Asio tries a read
// at once and then waits for the socket's next edge, where a wait for readability re-arms the
// descriptor in epoll, a system call per request for every connection beyond the worker's
// grants. A request that fits the array arrives whole with that read.
template <typename Stream>
void session<Stream>::wait_until_readable() {
  if (input_.capacity() > 0) home_.give_back(std::move(input_));
  if (wire_.capacity() > std::string().capacity()) home_.give_back(std::exchange(wire_, {}));
  stream_.async_read_some(asio::buffer(first_bytes_),
                          [self = self()](const error_code& error, std::size_t bytes) {
                            self->on_first_bytes(error, bytes);
                          });
}

template <typename Stream>
void session<Stream>::on_first_bytes(const error_code& error, std::size_t bytes) {
  if (phase_ == phase::closed) return;
  if (error) return close();
  home_.count_bytes_read(bytes);
  const clock::time_point now = clock::now();
  enter(phase::reading_header, limits_.header_timeout, now);
  if (input_.capacity() == 0) input_ = home_.take_read_buffer();
  input_.commit(asio::buffer_copy(input_.prepare(bytes), asio::buffer(first_bytes_, bytes)));
  // A request that is not whole yet reads on from the socket; one that is (even when it filled
  // the array exactly) is taken up now.
  process_input(now);
}

// Cancels the idle read; `on_read` then waits without the buffer (or takes the request, when it
// arrived first).
template <typename Stream>
void session<Stream>::park() {
  parking_ = true;
  stream_.cancel();
}

template <typename Stream>
void session<Stream>::end_idle_read() {
  reading_while_idle_ = false;
  home_.end_idle_read();
}

template <typename Stream>
void session<Stream>::read_more() {
  if (!wire_.empty()) return send_held_answers_then([this] { read_more(); });
  if (input_.capacity() == 0) input_ = home_.take_read_buffer();
  stream_.async_read_some(input_.prepare(read_size),
                          [self = self()](const error_code& error, std::size_t bytes) {
                            self->on_read(error, bytes);
                          });
}

template <typename Stream>
void session<Stream>::on_read(const error_code& error, std::size_t bytes) {
  if (phase_ == phase::closed) return;
  const bool idle_read = reading_while_idle_;
  if (idle_read) {
    end_idle_read();
    const bool parked = std::exchange(parking_, false);
    if (parked && error == asio::error::operation_aborted) return wait_until_readable();
  }
  if (error) return close();  // the client left (or reset) before its request was whole
  // The one clock reading of a keep-alive request on its way in: its phases and its deadlines
  // up to the answer start from here.
  const clock::time_point now = clock::now();
  if (idle_read) enter(phase::reading_header, limits_.header_timeout, now);
  home_.count_bytes_read(bytes);
  input_.commit(bytes);
  process_input(now);
}

template <typename Stream>
void session<Stream>::process_input(clock::time_point now) {
  switch (const request_reader::progress progress = reader_.parse(input_)) {
    case request_reader::progress::need_more:
      if (reader_.header_done() && phase_ == phase::reading_header) {
        enter(phase::reading_body, limits_.body_timeout, now);
      }
      return read_more();
    case request_reader::progress::body_follows:
    case request_reader::progress::expects_continue:
      return read_body(progress, now);
    case request_reader::progress::rejected:
      // The method, when the request line was read before the request was refused.
      method_ = reader_.message().method_string().empty() ? request_method::none
                                                          : method_of(reader_.message().method());
      return write_error_answer(reader_.rejection(), refusal_of(reader_.rejection()));
    case request_reader::progress::complete:
      return dispatch(now);
  }
}

// A client that expects "100 Continue" gets it once its body can be taken, so that it does not
// send the body meanwhile. A connection that waits for its share reads nothing more and holds no
// share: the sweep tries again until the body deadline.
template <typename Stream>
void session<Stream>::read_body(request_reader::progress reached, clock::time_point now) {
  if (!wire_.empty()) {
    return send_held_answers_then([this, reached] { read_body(reached, clock::now()); });
  }
  enter(phase::reading_body, limits_.body_timeout, now);
  if (!take_body_share()) {
    waiting_for_body_memory_ = reached;
    warn(warning_kind::waited_for_memory, [&] {
      return "a request body from " + remote_address_ + " waits: bodies being read hold " +
             std::to_string(body_budget::held()) + " bytes, the budget is " +
             std::to_string(limits_.max_body_memory_bytes) + " (HELLO_MAX_BODY_MEMORY_BYTES)";
    });
    return;
  }
  if (reached == request_reader::progress::expects_continue) return send_continue();
  process_input(now);
}

template <typename Stream>
bool session<Stream>::take_body_share() {
  const std::size_t bytes = reader_.most_body_bytes();
  if (!body_budget::take(bytes, limits_.max_body_memory_bytes)) return false;
  body_share_ = bytes;
  return true;
}

template <typename Stream>
void session<Stream>::give_back_body_share() {
  if (body_share_ > 0) body_budget::give_back(std::exchange(body_share_, 0));
}

template <typename Stream>
void session<Stream>::send_continue() {
  asio::async_write(stream_, asio::buffer(continue_line, sizeof continue_line - 1),
                    [self = self()](const error_code& error, std::size_t) {
                      if (self->phase_ == phase::closed) return;
                      if (error) return self->close();
                      self->process_input(clock::now());
                    });
}

template <typename Stream>
void session<Stream>::dispatch(clock::time_point now) {
  request_message& message = reader_.message();
  request_wants_close_ = !keeps_alive(message);
  client_is_done_ = request_wants_close_ && input_.size() == 0;
  last_request_ = ++requests_taken_ >= limits_.max_requests_per_connection;
  head_request_ = message.method() == beast_http::verb::head;
  method_ = method_of(message.method());
  request_version_ = message.version();
  enter(phase::handling, limits_.handler_timeout, now);
  request_done_ = now;
  // The body's share goes with it, for what its storage holds (a chunked body's may differ from
  // the grant), and comes back when the request lets the body go.
  const bool body_shared = body_share_ > 0;
  if (body_shared) {
    const std::size_t held = message.body().capacity();
    if (held > body_share_) body_budget::take_anyway(held - body_share_);
    if (held < body_share_) body_budget::give_back(body_share_ - held);
    body_share_ = held;
  }
  std::optional<web::http::http_request> request;
  try {
    request.emplace(home_.library_request(message, *this, body_shared));
  } catch (const std::exception&) {
    // A target the library cannot take as a URI: refused without echoing it.
    reader_.reset();
    return write_error_answer(beast_http::status::bad_request, engine_answer::bad_target);
  }
  body_share_ = 0;  // the request's now
  reader_.reset();  // frees the parsed message now rather than when the next request comes
  home_.dispatch(*request, *this);
  // A handler that replies later, from elsewhere, does not hold back the answers before its own.
  if (phase_ == phase::handling && held_bytes_ > 0) send_held_answers_now();
}

template <typename Stream>
void session<Stream>::respond(web::http::http_response reply) {
  if (on_its_worker()) return answer(std::move(reply));
  inbox_->post([self = self(), reply = std::move(reply)]() mutable {
    self->answer(std::move(reply));
  });
}

template <typename Stream>
void session<Stream>::answer(web::http::http_response reply) {
  if (phase_ != phase::handling) return;  // closed meanwhile, or a second reply
  const bool close_after = request_wants_close_ || last_request_ || drain_deadline_.has_value() ||
                           home_.reply_asks_to_close(reply);
  if (close_after) close_reason_ = drain_deadline_ ? close_reason::drain : close_reason::last_answer;
  try {
    if (wire_.capacity() == std::string().capacity()) wire_ = home_.take_answer_storage();
    if (home_.append_answer_in_memory(wire_, reply, head_request_, close_after,
                                      request_version_)) {
      return answer_written(reply, close_after);
    }
  } catch (const std::exception& fault) {
    return write_error_answer(beast_http::status::internal_server_error,
                              engine_answer::reply_unsendable, fault.what());
  }
  // A body that is still being produced: read it whole off the worker thread, then come back.
  auto collected = std::make_shared<concurrency::streams::container_buffer<std::string>>();
  reply.body().read_to_end(*collected).then(
      [weak = weak_self(), inbox = home_.inbox(), reply, collected,
       close_after](pplx::task<std::size_t> read) {
        bool complete = true;
        try {
          read.get();
        } catch (...) {
          complete = false;
        }
        inbox->post([weak, reply, collected, close_after, complete] {
          const auto self = weak.lock();
          if (!self || self->phase_ != phase::handling) return;
          if (!complete) {
            return self->write_error_answer(beast_http::status::internal_server_error,
                                            engine_answer::reply_body_failed);
          }
          self->answer_with_body(reply, collected->collection(), close_after);
        });
      });
}

// A reply that cannot be put on the wire (see append_answer) is answered 500: the library
// considers the request answered and will not answer it again.
template <typename Stream>
void session<Stream>::answer_with_body(const web::http::http_response& reply,
                                       std::string_view body, bool close_after) {
  try {
    if (wire_.capacity() == std::string().capacity()) wire_ = home_.take_answer_storage();
    home_.append_answer(wire_, reply, body, head_request_, close_after, request_version_);
  } catch (const std::exception& fault) {
    return write_error_answer(beast_http::status::internal_server_error,
                              engine_answer::reply_unsendable, fault.what());
  }
  answer_written(reply, close_after);
}

template <typename Stream>
void session<Stream>::answer_written(const web::http::http_response& reply, bool close_after) {
  answer_code_ = reply.status_code();
  write(close_after);
}

template <typename Stream>
void session<Stream>::answer_unserved() {
  if (phase_ != phase::handling) return;
  give_back_body_share();
  warn(warning_kind::server_error, [&] {
    return "answered 503 Service Unavailable to " + remote_address_ +
           " (no listener serves the port any more)";
  });
  home_.count(engine_answer::no_listener);
  close_reason_ = close_reason::server_error;
  answer_code_ = 503;
  wire_.resize(held_bytes_);
  append_error_answer(wire_, beast_http::status::service_unavailable);
  write(true);
}

template <typename Stream>
void session<Stream>::write_error_answer(beast_http::status status, engine_answer counted,
                                         std::string_view why) {
  give_back_body_share();
  const auto code = static_cast<unsigned>(status);
  home_.count(counted);
  close_reason_ = code >= 500 ? close_reason::server_error : close_reason::protocol_error;
  answer_code_ = code;
  if (phase_ != phase::handling) request_done_ = clock::now();
  warn(code >= 500 ? warning_kind::server_error : warning_kind::refused_request, [&] {
    return "answered " + std::to_string(code) + " " +
           std::string(beast_http::obsolete_reason(status)) + " to " + remote_address_ + " " +
           (code == 503 ? "(the listener did not reply in time)" : "and closed the connection") +
           (why.empty() ? "" : ": " + std::string(why));
  });
  wire_.resize(held_bytes_);
  append_error_answer(wire_, status);
  write(true);
}

template <typename Stream>
void session<Stream>::write(bool close_after) {
  if (may_hold(close_after)) return hold_answer();
  send_wire([this, close_after](bool at_once, clock::time_point now) {
    return at_once ? after_sent(close_after, now) : after_write(close_after, now);
  });
}

template <typename Stream>
bool session<Stream>::may_hold(bool close_after) const {
  return !close_after && input_.size() > 0 && wire_.size() < held_answer_bytes;
}

// The answer to a pipelined request waits while the requests after it, already received, are
// answered: the batch goes out in one send, as a client that pipelines reads it, where a send per
// answer cost a system call and a wake-up of the client each. The batch is sent once the input
// holds no whole request more, once it comes to `held_answer_bytes`, and before the connection
// waits for its client or for a handler that replies later; an answer that closes the connection
// goes with it. The next request is taken up from the event loop, as after a sent answer.
template <typename Stream>
void session<Stream>::hold_answer() {
  if (held_.capacity() == 0) held_.reserve(16);
  held_.push_back({method_, answer_code_, wire_.size() - held_bytes_, request_done_});
  held_bytes_ = wire_.size();
  if (!unsent_bounded_) bound_unsent_answers();
  enter(phase::writing, limits_.send_timeout);
  last_sent_ = phase_since_;
  post_to_loop([self = self()] {
    if (self->phase_ == phase::closed) return;
    self->wait_for_request();
  });
}

// The connection goes back to what it was doing, with the deadline it had.
template <typename Stream>
template <typename Next>
void session<Stream>::send_held_answers_then(Next next) {
  const phase was = phase_;
  const clock::time_point since = phase_since_;
  const clock::time_point deadline = deadline_;
  send_wire([this, was, since, deadline, next](bool, clock::time_point) {
    phase_ = was;
    phase_since_ = since;
    deadline_ = drain_deadline_ ? std::min(deadline, *drain_deadline_) : deadline;
    next();
  });
}

// What the socket does not take goes with the handler's answer. The client was not reading then,
// so it waits for those answers no longer than the handler takes (at most its deadline).
template <typename Stream>
void session<Stream>::send_held_answers_now() {
  std::size_t sent = 0;
  if (!write_now(held_bytes_, sent)) return;
  if (sent > 0) forget_sent_held_answers(sent);
}

template <typename Stream>
bool session<Stream>::write_now(std::size_t size, std::size_t& sent) {
  while (sent < size) {
    error_code error;
    const std::size_t taken = stream_.try_write(wire_.data() + sent, size - sent, error);
    sent += taken;
    if (error == asio::error::would_block) return true;
    if (error || taken == 0) {  // failed, or the client is gone
      close();
      return false;
    }
  }
  return true;
}

template <typename Stream>
void session<Stream>::forget_sent_held_answers(std::size_t sent) {
  wire_.erase(0, sent);
  held_bytes_ -= sent;
  const clock::time_point now = clock::now();
  std::size_t gone = front_sent_ + sent;
  auto first_unsent = held_.begin();
  for (; first_unsent != held_.end() && first_unsent->bytes <= gone; ++first_unsent) {
    home_.count_answer(first_unsent->method, first_unsent->code, first_unsent->bytes,
                       now - first_unsent->request_done);
    gone -= first_unsent->bytes;
  }
  held_.erase(held_.begin(), first_unsent);
  front_sent_ = gone;
}

// The answers are sent at once when the socket takes them whole, as it nearly always does, and
// only the rest waits for the socket: the connection goes on (or closes) without a round through
// the event loop. The socket is non-blocking, as accepted. The clock is read once the socket has
// taken what it takes: that reading counts the answers sent, and starts the writing phase (which
// nothing can observe before it, on this thread) and what follows it.
template <typename Stream>
template <typename Next>
void session<Stream>::send_wire(Next next) {
  std::size_t sent = 0;
  if (!write_now(wire_.size(), sent)) return;
  const clock::time_point now = clock::now();
  enter(phase::writing, limits_.send_timeout, now);
  last_sent_ = now;
  if (sent == wire_.size()) {
    count_sent_answers(now);
    release_sent_wire();
    return next(true, now);
  }
  // The rest goes as the client reads; each piece it takes is noted, for the worker's eviction.
  asio::async_write(
      stream_, asio::buffer(wire_) + sent,
      [this, taken = std::size_t{0}](const error_code& error, std::size_t sent_now) mutable {
        if (sent_now > taken) last_sent_ = clock::now();
        taken = sent_now;
        return asio::transfer_all()(error, sent_now);
      },
      [self = self(), next](const error_code& error, std::size_t) {
        if (self->phase_ == phase::closed) return;
        if (error) return self->close();
        const clock::time_point taken_at = clock::now();
        self->count_sent_answers(taken_at);
        self->release_sent_wire();
        next(false, taken_at);
      });
}

template <typename Stream>
void session<Stream>::count_sent_answers(clock::time_point now) {
  for (const held_answer& each : held_) {
    home_.count_answer(each.method, each.code, each.bytes, now - each.request_done);
  }
  held_.clear();
  front_sent_ = 0;
  if (wire_.size() > held_bytes_) {
    home_.count_answer(method_, answer_code_, wire_.size() - held_bytes_, now - request_done_);
  }
  held_bytes_ = 0;
}

// A large answer's storage is not kept by an idle connection; a connection that pipelines keeps
// room for its next batch.
template <typename Stream>
void session<Stream>::release_sent_wire() {
  if (wire_.capacity() > (unsent_bounded_ ? kept_batch_capacity : kept_answer_capacity)) {
    std::string().swap(wire_);
  } else {
    wire_.clear();
  }
}

// A pipelined request already received is taken up from the event loop, not from here: `write`
// may run inside the handler of the request just answered, which must not run the next one.
template <typename Stream>
void session<Stream>::after_sent(bool close_after, clock::time_point now) {
  if (close_after || input_.size() == 0) return after_write(close_after, now);
  if (!unsent_bounded_) bound_unsent_answers();
  post_to_loop([self = self(), close_after] {
    if (self->phase_ == phase::closed) return;
    self->after_write(close_after);
  });
}

// A client that pipelines its requests is answered only as fast as it reads: once the socket
// holds `pipelined_unsent_bytes` that TCP has not sent yet (TCP_NOTSENT_LOWAT), the next send
// waits, and with it the next request. A client that never reads then costs two batches or so of
// small answers (some thirty), not the 13,000 that a socket's buffer takes on loopback (1.6 MB),
// and its connection shows as one that does not take its answer. Answers to clients that send one request at a
// time, the usual case, are one at a time anyway and keep the kernel's buffering.
template <typename Stream>
void session<Stream>::bound_unsent_answers() {
  unsent_bounded_ = true;
  const int most_unsent = pipelined_unsent_bytes;
  ::setsockopt(stream_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most_unsent,
               sizeof most_unsent);
}

template <typename Stream>
void session<Stream>::after_write(bool close_after, clock::time_point now) {
  if (close_after) return client_is_done_ ? close() : linger();
  wait_for_request(now);
}

template <typename Stream>
void session<Stream>::linger() {
  home_.connection_finished(*this);
  enter(phase::lingering, linger_time);
  stream_.shutdown_send();
  input_.clear();
  discard_input();
}

template <typename Stream>
void session<Stream>::discard_input() {
  input_.clear();
  stream_.async_read_some(input_.prepare(read_size),
                          [self = self()](const error_code& error, std::size_t bytes) {
                            if (self->phase_ == phase::closed) return;
                            if (error) return self->close();
                            self->home_.count_bytes_read(bytes);
                            self->discard_input();
                          });
}

template <typename Stream>
void session<Stream>::check_deadline(clock::time_point now) {
  if (waiting_for_body_memory_ && take_body_share()) {
    // Taken up from the event loop: the sweep goes on with the other connections first.
    return asio::post(stream_.get_executor(), [self = self()] {
      if (self->phase_ == phase::closed) return;
      const auto reached = *std::exchange(self->waiting_for_body_memory_, std::nullopt);
      if (reached == request_reader::progress::expects_continue) return self->send_continue();
      self->process_input(clock::now());
    });
  }
  if (now < deadline_) {
    if (reading_while_idle_ && !parking_ && now - phase_since_ >= park_after) park();
    return;
  }
  // A handler that never replies costs its client an answer, not the connection for ever.
  if (phase_ == phase::handling) {
    return write_error_answer(beast_http::status::service_unavailable,
                              engine_answer::handler_timeout);
  }
  close_reason_ = drain_deadline_ && now >= *drain_deadline_ ? close_reason::drain
                                                             : timed_out_in(phase_, close_reason_);
  if (const char* what = waited_for(phase_)) {
    warn(warning_kind::timed_out, [&] {
      return "closed the connection from " + remote_address_ + ": " + what + " within " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                now - phase_since_).count()) + " ms";
    });
  }
  close();
}

template <typename Stream>
void session<Stream>::close() {
  if (phase_ == phase::closed) return;
  if (phase_ != phase::lingering) home_.connection_finished(*this);
  phase_ = phase::closed;
  give_back_body_share();
  if (reading_while_idle_) end_idle_read();
  stream_.close();
  give_back_buffers();
  const auto keep_alive_until_return = shared_from_this();
  home_.forget(*this);
}

// A client that opens a connection per request would otherwise cost a read buffer and an answer's
// storage each, new and cold, where the worker keeps those of connections gone for the next.
// Called once the stream is closed: that ends its pending reads and writes unperformed, so
// nothing reads or writes them any more.
template <typename Stream>
void session<Stream>::give_back_buffers() {
  if (input_.capacity() > 0 && input_.capacity() <= kept_read_capacity) {
    home_.give_back(std::move(input_));
  }
  if (wire_.capacity() > std::string().capacity() && wire_.capacity() <= kept_answer_capacity) {
    home_.give_back(std::exchange(wire_, {}));
  }
}

template class session<plain_stream>;
template class session<tls_stream>;

}  // namespace engine
