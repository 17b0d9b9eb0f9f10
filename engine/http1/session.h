// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// One client connection: reads requests one at a time (pipelined ones stay queued in the input),
// hands each complete request to the listener, writes the answer, and keeps the connection's
// deadlines. The next request is taken up only once the answer before it has gone out, or is held
// to go out with the answers after it (pipelined requests already received, up to a few KiB of
// answers), so a client that does not read stops being read. A request body is read only once the process's
// budget for body memory grants it whole (see body_budget.h); until then the connection waits.
// Lives on one worker thread: every member runs there, except `respond`.
#pragma once

#include "http1/events.h"
#include "http1/request_reader.h"
#include "http1/session_owner.h"
#include "net/plain_stream.h"
#include "net/tls_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cpprest/http_msg.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace engine {

// The port a connection came in on: its owner's, which the session only holds and hands back.
class port;

// What the worker, the port and the server see of a connection, whatever its stream: its phase
// for eviction and the deadlines, and the calls they make. The calls are virtual: they come once
// per request at most (`respond`) or from the worker's sweep; what a session does on its stream
// is not (see `session`).
class connection : public std::enable_shared_from_this<connection> {
 public:
  using clock = std::chrono::steady_clock;
  enum class phase {
    handshaking,     // TLS: the handshake runs (its deadline is the header's)
    idle,            // keep-alive: no byte of the next request yet
    reading_header,  // some of the request line or headers arrived
    reading_body,
    handling,        // the listener has the request; its reply has not come yet (503 at the deadline)
    writing,
    lingering,       // answered and shut for sending; reading what the client still sends
    closed,
  };

  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  virtual void start() = 0;

  // Closes the connection when its current deadline has passed.
  virtual void check_deadline(clock::time_point now) = 0;

  // The connection's port is closing: answer what arrives before `deadline` with
  // "Connection: close", then close.
  void drain(clock::time_point deadline);

  // Closes at once, answering nothing more. The reason counted is `why`, when given; else the
  // one settled before (the answer that ended the connection, a deadline), else client_closed.
  virtual void close() = 0;
  void close(close_reason why) {
    if (phase_ != phase::closed) close_reason_ = why;
    close();
  }
  // Why the connection ended (or will, once its last answer has gone out).
  close_reason end_reason() const { return close_reason_; }

  // The listener's reply to the request being handled. Callable from any thread, also while its
  // worker is being destroyed: it touches only what the connection holds itself.
  virtual void respond(web::http::http_response reply) = 0;

  // On its worker: the request being handled found no listener to serve it (the port's last
  // listener closed): the engine answers it 503 and closes.
  virtual void answer_unserved() = 0;

  // A completed task of its worker's, for the library to continue on; readable from any thread.
  const pplx::task<void>& ready_reply() const { return ready_reply_; }

  // Whether the calling thread is the one this connection lives on.
  bool on_its_worker() const { return std::this_thread::get_id() == home_thread_; }

  phase current_phase() const { return phase_; }
  clock::time_point phase_since() const { return phase_since_; }
  // Whether a request of this connection was answered (an idle one is then kept alive).
  bool answered_before() const { return requests_taken_ > 0; }
  // While writing: when the client last took bytes of its answer, or the answer began.
  clock::time_point last_sent() const { return last_sent_; }
  port* owner() const { return port_.get(); }
  const std::string& remote_address() const { return remote_address_; }

  // Where the worker keeps this connection among its own, for removal in constant time.
  std::size_t place_in_worker = 0;

 protected:
  // `remote_address` is the client's, as handlers see it.
  connection(std::string&& remote_address, session_owner& home, std::shared_ptr<port> owner,
             const session_limits& limits);

  // `now`, when the caller has just read the clock, saves reading it again: a keep-alive request
  // changes phase four times in the one event that reads it.
  void enter(phase next, clock::duration allowed, clock::time_point now = clock::now());

  session_owner& home_;
  // What replies from other threads need: they may come after the worker is gone.
  const std::thread::id home_thread_;
  const std::shared_ptr<mailbox> inbox_;
  const pplx::task<void> ready_reply_;
  std::shared_ptr<port> port_;
  const session_limits& limits_;
  std::string remote_address_;
  boost::beast::flat_buffer input_;
  request_reader reader_;
  // The answers being sent, as bytes: the one being written, after those held for it (see
  // `session::hold_answer`); its storage is kept for the next answer.
  std::string wire_;
  // The answers held at the start of `wire_`, oldest first, counted once their last byte is sent;
  // there are some only while `input_` holds the bytes of the request after them.
  struct held_answer {
    request_method method;
    unsigned code;
    std::size_t bytes;
    clock::time_point request_done;
  };
  std::vector<held_answer> held_;
  std::size_t held_bytes_ = 0;  // the bytes of `wire_` they still have there
  std::size_t front_sent_ = 0;  // of held_.front(): those sent already, gone from `wire_`
  phase phase_ = phase::idle;
  clock::time_point phase_since_;
  clock::time_point last_sent_;
  clock::time_point deadline_;
  std::optional<clock::time_point> drain_deadline_;
  bool request_wants_close_ = false;
  // The client asked to close and sent nothing after its request: it will send nothing more, so
  // closing right after the answer cannot reset the connection under it.
  bool client_is_done_ = false;
  // An idle connection's read into `input_` is pending (a grant of its worker's), and whether it
  // is being cancelled so that the connection waits without a buffer.
  bool reading_while_idle_ = false;
  bool parking_ = false;
  bool head_request_ = false;
  // Counted once the answer has gone out: the request's method, the answer's code, and when the
  // request's last byte arrived. `close_reason_` is counted by the worker as the connection ends.
  request_method method_ = request_method::none;
  unsigned answer_code_ = 0;
  clock::time_point request_done_;
  close_reason close_reason_ = close_reason::client_closed;
  bool unsent_bounded_ = false;  // see `session::bound_unsent_answers`
  unsigned request_version_ = 11;
  // Requests read on this connection; the last one it may make is answered with a close.
  std::size_t requests_taken_ = 0;
  bool last_request_ = false;
  // Bytes of the process's body budget this connection holds for the body being read, and the
  // point its reading waits at until a share is granted (the sweep tries again).
  std::size_t body_share_ = 0;
  std::optional<request_reader::progress> waiting_for_body_memory_;
};

// A connection on `Stream` (net/plain_stream.h says what a stream offers). Instantiated in
// session.cpp for the engine's streams, so that the request path calls the stream directly.
template <typename Stream>
class session final : public connection {
 public:
  // The stream and the address by rvalue: a new connection moves each once, into the session.
  session(Stream&& stream, std::string&& remote_address, session_owner& home,
          std::shared_ptr<port> owner, const session_limits& limits);
  ~session() override;

  void start() override;
  void check_deadline(clock::time_point now) override;
  void close() override;
  void respond(web::http::http_response reply) override;
  void answer_unserved() override;

 private:
  // What a handler of the session's holds to keep it alive: its one count, taken from
  // shared_from_this() as it is, where a cast to shared_ptr<session> takes a second and gives it
  // back (two atomic operations of every handler of a request).
  class kept {
   public:
    explicit kept(std::shared_ptr<connection> hold) : hold_(std::move(hold)) {}
    session* operator->() const { return static_cast<session*>(hold_.get()); }

   private:
    std::shared_ptr<connection> hold_;
  };
  kept self() { return kept(shared_from_this()); }
  std::weak_ptr<session> weak_self() {
    return std::static_pointer_cast<session>(shared_from_this());
  }

  // Runs `next` from the connection's event loop, once the handlers already queued have run.
  template <typename Next>
  void post_to_loop(Next next);
  void on_handshake(const boost::system::error_code& error);
  void wait_for_request(clock::time_point now = clock::now());
  void start_idle_read();
  void wait_until_readable();
  void on_first_bytes(const boost::system::error_code& error, std::size_t bytes);
  void park();
  void end_idle_read();
  void read_more();
  void on_read(const boost::system::error_code& error, std::size_t bytes);
  // `now`: when the bytes it parses were read, or later.
  void process_input(clock::time_point now);
  // Takes the body's share of the budget and reads on; waits for the share when it is not there.
  void read_body(request_reader::progress reached, clock::time_point now);
  bool take_body_share();
  void give_back_body_share();
  void send_continue();
  void dispatch(clock::time_point now);
  void answer(web::http::http_response reply);
  void answer_with_body(const web::http::http_response& reply, std::string_view body,
                        bool close_after);
  void answer_written(const web::http::http_response& reply, bool close_after);
  // Sends what `wire_` holds (or holds the answer, see `hold_answer`), then waits for the next
  // request or closes.
  void write(bool close_after);
  bool may_hold(bool close_after) const;
  void hold_answer();
  // Sends the held answers before the connection waits for its client, then `next()`.
  template <typename Next>
  void send_held_answers_then(Next next);
  // Sends what the socket takes of the held answers now, without waiting.
  void send_held_answers_now();
  // Writes what the socket takes now of the first `size` bytes of `wire_`, from `sent` on,
  // adding to `sent`; false when the connection failed, which is then closed.
  bool write_now(std::size_t size, std::size_t& sent);
  void forget_sent_held_answers(std::size_t sent);
  // Sends what `wire_` holds, then `next(at_once, now)`: at once when the socket took it all,
  // else from the event loop once the client has taken the rest; `now` is when it was taken.
  template <typename Next>
  void send_wire(Next next);
  void release_sent_wire();
  // `why`, when given, ends the engine's warning line.
  void write_error_answer(boost::beast::http::status status, engine_answer counted,
                          std::string_view why = {});
  void count_sent_answers(clock::time_point now);
  void after_sent(bool close_after, clock::time_point now);
  void bound_unsent_answers();
  void after_write(bool close_after, clock::time_point now = clock::now());
  void linger();
  void discard_input();
  // On close: the read buffer and the answer's storage go back to the worker when of the usual
  // size.
  void give_back_buffers();

  Stream stream_;
  // Where a connection without a read buffer reads the first bytes of its next request: all of
  // most clients' requests (wrk's is 41 bytes, curl's about 80).
  std::array<char, 128> first_bytes_;
};

extern template class session<plain_stream>;
extern template class session<tls_stream>;

}  // namespace engine
