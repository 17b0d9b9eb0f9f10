// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// One worker thread and its connections.
#include "worker.h"

#include "cpprest/request_context.h"
#include "cpprest/translation.h"
#include "cpprest/request_pool.h"
#include "cpprest/worker_scheduler.h"
#include "http1/body_budget.h"
#include "http1/session.h"
#include "memory_release.h"
#include "port.h"
#include "http1/warnings.h"
#include "engine/cpprest/memory_body.h"
#include "engine/settings.h"
#include "engine/net/socket_address.h"
#include "net/accepted_socket.h"

#include <boost/asio/post.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace engine {
namespace {

namespace http = web::http;

// Deadlines are checked this often: a timeout may run this much late, never early.
constexpr std::chrono::milliseconds sweep_interval(100);
// Read buffers kept for reuse: enough for the connections that are busy at once on one thread.
constexpr std::size_t kept_buffers = 64;
// Idle connections that may read straight into a buffer of their own (4 KiB each).
constexpr std::size_t max_idle_readers = 64;

// A client is slow once it has taken this long to send its request (or to send anything), or
// has taken no byte of its answer for this long: long for a client on a working network, short
// enough that clients which never read, replaced as soon as they are closed, cost the engine
// little while newcomers wait their turn. Younger connections may simply not have been
// read yet: a busy worker reads its newcomers after what it has queued already.
constexpr std::chrono::milliseconds slow_after(250);
// A client accepted at the connection limit waits this long at most for room, then is refused:
// long enough to see a few rounds of connections that stall and become displaceable.
constexpr std::chrono::seconds longest_wait(2);

// Idle keep-alive connections go first, and those lingering after their last answer (answered
// already, they only read what the client still sends): the one in that state longest. Then the
// slowest client (see `slow_after`): the one that has taken longest to send its request, or to
// read its answer (its request was answered; it does not read). Connections whose request is
// being handled, or whose answer is going out, are never taken.
int eviction_rank(const connection& c, std::chrono::steady_clock::time_point now) {
  using phase = connection::phase;
  switch (c.current_phase()) {
    case phase::idle:
      if (c.answered_before()) return 0;
      return now - c.phase_since() >= slow_after ? 1 : 2;
    case phase::lingering:
      return 0;
    case phase::handshaking:
    case phase::reading_header:
    case phase::reading_body:
      return now - c.phase_since() >= slow_after ? 1 : 2;
    case phase::writing:
      return now - c.last_sent() >= slow_after ? 1 : 2;
    default:
      return 2;
  }
}

bool better_victim(const connection& candidate, const connection* best,
                   std::chrono::steady_clock::time_point now) {
  const int rank = eviction_rank(candidate, now);
  if (rank == 2) return false;
  if (best == nullptr) return true;
  const int best_rank = eviction_rank(*best, now);
  if (rank != best_rank) return rank < best_rank;
  return candidate.phase_since() < best->phase_since();
}

const char* phase_name(connection::phase phase) {
  switch (phase) {
    case connection::phase::idle:
      return "idle";
    case connection::phase::lingering:
      return "lingering after its last answer";
    case connection::phase::handshaking:
      return "in its TLS handshake";
    case connection::phase::reading_header:
      return "sending its request header";
    case connection::phase::reading_body:
      return "sending its request body";
    case connection::phase::writing:
      return "not taking its answer";
    default:
      return "busy";
  }
}

int open_accept_set() {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "cannot create a worker's set of listening sockets");
  }
  return set;
}

session_limits session_limits_of(const settings& limits) {
  return {limits.header_timeout,   limits.body_timeout,          limits.idle_timeout,
          limits.handler_timeout,  limits.send_timeout,          limits.max_header_bytes,
          limits.max_body_bytes,   limits.max_body_memory_bytes, limits.max_requests_per_connection};
}

}  // namespace

worker::worker(const settings& limits, std::size_t number,
               std::atomic<std::size_t>& open_connections, memory_release& memory,
               pplx::task<void> ready_reply, worker_stats& counted)
    : limits_(limits),
      session_limits_(session_limits_of(limits)),
      number_(number),
      open_connections_(open_connections),
      memory_(memory),
      ready_reply_(std::move(ready_reply)),
      stats_(counted),
      inbox_(std::make_shared<mailbox>(context_)),
      sweep_timer_(context_),
      accept_set_(open_accept_set()),
      wakeup_(context_) {
  sweep();
  wait_for_clients();
  thread_ = std::thread([this] { run(); });
}

// An exception that escapes a handler of the loop (memory ran out, say) ends neither the worker
// nor its connections: the loop goes on, as Asio allows after an exception, and the connection
// whose handler threw is left to its deadline.
void worker::run() {
  const worker_scheduler own_scheduler;
  const request_pool own_requests;
  const constant_headers_cache own_constant_headers;
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

void worker::watch(const std::shared_ptr<port>& owner) { watched_.push_back(owner); }

void worker::stop_watching(const port* owner) {
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                [owner](const std::shared_ptr<port>& each) {
                                  return each.get() == owner;
                                }),
                 watched_.end());
}

void worker::wait_for_clients() {
  wakeup_.async_wait([this](const boost::system::error_code& error) {
    if (!error) take_clients();
  });
}

// One idle worker is woken when a client arrives (busy ones find it when they next look); the
// first to take the port's accept lock accepts, the others find the queue empty. The wait goes
// on first: a client that comes meanwhile wakes it, and one that came before is in the set.
void worker::take_clients() {
  wait_for_clients();
  constexpr int most_at_once = 16;
  epoll_event ready[most_at_once];
  const int count = ::epoll_wait(accept_set_.get(), ready, most_at_once, 0);
  for (int i = 0; i < count; ++i) {
    void* const socket = ready[i].data.ptr;
    if (std::find(turns_waiting_.begin(), turns_waiting_.end(), socket) == turns_waiting_.end()) {
      take_turn(socket);
    }
  }
}

// A turn that leaves clients waiting is followed by another: at once, after what the loop has
// queued meanwhile, or after a pause when the limit leaves no room or accept failed, so that
// accepting never spins.
void worker::take_turn(void* ready) {
  const port::accept_turn turn = port::take_clients(ready, *this);
  if (turn == port::accept_turn::done || turn == port::accept_turn::closed) return;
  take_turn_later(ready, turn == port::accept_turn::more ? std::chrono::milliseconds(0)
                                                         : port::pause_after(turn));
}

// While such a turn waits, the socket's wake-ups start no other: it accepts what they announce.
// (Each wake-up at the limit started a chain of pauses of its own, which never ended while the
// limit lasted: under a flood of new clients, thousands of timers.)
void worker::take_turn_later(void* ready, std::chrono::milliseconds pause) {
  turns_waiting_.push_back(ready);
  auto next = [this, ready, owner = port::owner_of(ready)](bool cancelled) {
    turns_waiting_.erase(std::find(turns_waiting_.begin(), turns_waiting_.end(), ready));
    if (!cancelled) take_turn(ready);
  };
  if (pause.count() == 0) return boost::asio::post(context_, [next] { next(false); });
  auto timer = std::make_shared<boost::asio::steady_timer>(context_, pause);
  timer->async_wait([timer, next](const boost::system::error_code& error) { next(bool(error)); });
}

void worker::request_stop() {
  if (std::exchange(stop_requested_, true)) return;
  inbox_->close();
  boost::asio::post(context_, [this] {
    close_all();
    sweep_timer_.cancel();
    context_.stop();
  });
}

worker::~worker() {
  request_stop();
  thread_.join();
}

// A draining port's clients are taken in over the limit: they are answered and closed soon.
void worker::adopt(const accepted_client& client, const std::shared_ptr<port>& owner) {
  if (owner->drain_deadline() || (waiting_.empty() && (!at_limit() || evict_one()))) {
    return take_in(client, owner);
  }
  waiting_.push_back({client, owner, std::chrono::steady_clock::now()});
  admit_waiting();
}

bool worker::at_limit() const {
  return open_connections_.load(std::memory_order_relaxed) >= limits_.max_connections;
}

void worker::admit_waiting() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty()) {
    const waiting_client& first = waiting_.front();
    if (!at_limit() || evict_one()) {
      take_in(first.client, first.owner);
    } else if (now - first.since >= longest_wait) {
      refuse(first);
    } else {
      return;  // those behind it have waited less
    }
    waiting_.pop_front();
  }
}

void worker::take_in(const accepted_client& client, const std::shared_ptr<port>& owner) {
  boost::system::error_code error;
  boost::asio::ip::tcp::socket socket =
      adopt_accepted_socket(context_, client.protocol, client.descriptor, error);
  if (error) {
    ::close(client.descriptor);
    stats_.count_closed(close_reason::refused);
    return owner->clients_taken_in(1);
  }
  std::shared_ptr<connection> added;
  if (std::shared_ptr<boost::asio::ssl::context> tls = owner->tls_context()) {
    added = std::make_shared<session<tls_stream>>(tls_stream(std::move(socket), std::move(tls)),
                                                  net::client_address(client.peer), *this, owner,
                                                  session_limits_);
  } else {
    added = std::make_shared<session<plain_stream>>(
        plain_stream(std::move(socket)), net::client_address(client.peer), *this, owner,
        session_limits_);
  }
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  added->place_in_worker = connections_.size();
  connections_.push_back(added);
  connection_count_.store(connections_.size(), std::memory_order_relaxed);
  owner->client_opened_connection();
  added->start();
  if (const auto deadline = added->owner()->drain_deadline()) added->drain(*deadline);
}

void worker::refuse(const waiting_client& waiting) {
  warn(warning_kind::evicted, [&] {
    return "refused a new client from " + net::client_address(waiting.client.peer) +
           ": every connection stayed busy for " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - waiting.since).count()) +
           " ms at the connection limit (" + std::to_string(limits_.max_connections) + ")";
  });
  ::close(waiting.client.descriptor);
  stats_.count_closed(close_reason::refused);
  waiting.owner->clients_taken_in(1);
}

// A connection that closes makes room for a client that waits: taken in from the event loop,
// since the close may come from within `admit_waiting` itself.
void worker::forget(connection& gone) {
  open_connections_.fetch_sub(1, std::memory_order_relaxed);
  stats_.count_closed(gone.end_reason());
  const std::size_t place = gone.place_in_worker;
  if (place + 1 != connections_.size()) {
    connections_[place] = std::move(connections_.back());
    connections_[place]->place_in_worker = place;
  }
  connections_.pop_back();
  connection_count_.store(connections_.size(), std::memory_order_relaxed);
  if (waiting_.empty() || admission_posted_) return;
  admission_posted_ = true;
  boost::asio::post(context_, [this] {
    admission_posted_ = false;
    admit_waiting();
  });
}

bool worker::evict_one() {
  const auto now = std::chrono::steady_clock::now();
  connection* victim = nullptr;
  for (const auto& candidate : connections_) {
    if (better_victim(*candidate, victim, now)) victim = candidate.get();
  }
  if (victim == nullptr) return false;
  warn(warning_kind::evicted, [&] {
    return "closed a connection from " + victim->remote_address() + " (" +
           phase_name(victim->current_phase()) + " for " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              now - victim->phase_since()).count()) +
           " ms) to make room for a new client at the connection limit (" +
           std::to_string(limits_.max_connections) + ")";
  });
  victim->close(close_reason::evicted);
  return true;
}

void worker::drain(const port* closing, std::chrono::steady_clock::time_point deadline) {
  // Draining may close connections, which leave connections_: walk a copy.
  const std::vector<std::shared_ptr<connection>> current(connections_);
  for (const auto& each : current) {
    if (each->owner() == closing) each->drain(deadline);
  }
  for (auto each = waiting_.begin(); each != waiting_.end();) {
    if (each->owner.get() != closing) {
      ++each;
      continue;
    }
    take_in(each->client, each->owner);
    each = waiting_.erase(each);
  }
}

void worker::sweep() {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<std::shared_ptr<connection>> current(connections_);
  for (const auto& each : current) each->check_deadline(now);
  admit_waiting();
  memory_.after_sweep(open_connections_.load(std::memory_order_relaxed), releases_seen_);
  sweep_timer_.expires_after(sweep_interval);
  sweep_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) sweep();
  });
}

boost::beast::flat_buffer worker::take_read_buffer() {
  if (spare_buffers_.empty()) return {};
  boost::beast::flat_buffer buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

void worker::give_back(boost::beast::flat_buffer buffer) {
  if (spare_buffers_.size() >= kept_buffers) return;
  buffer.clear();
  spare_buffers_.push_back(std::move(buffer));
}

std::string worker::take_answer_storage() {
  if (spare_answer_storage_.empty()) return {};
  std::string storage = std::move(spare_answer_storage_.back());
  spare_answer_storage_.pop_back();
  return storage;
}

void worker::give_back(std::string storage) {
  if (spare_answer_storage_.size() >= kept_buffers) return;
  storage.clear();
  spare_answer_storage_.push_back(std::move(storage));
}

bool worker::begin_idle_read() {
  if (idle_readers_ >= max_idle_readers) return false;
  ++idle_readers_;
  return true;
}

void worker::end_idle_read() { --idle_readers_; }

void worker::connection_finished(connection& from) { from.owner()->connection_finished(); }

http::http_request worker::library_request(request_message& message, connection& from,
                                           bool body_shared) {
  return to_library_request(message, from.remote_address(),
                            std::make_unique<request_context>(from.weak_from_this()),
                            ready_reply_, body_shared ? body_budget::give_back : nullptr,
                            &request_uris_);
}

void worker::dispatch(http::http_request& request, connection& from) {
  from.owner()->dispatch(request, from, *this);
}

bool worker::reply_asks_to_close(const http::http_response& reply) {
  return engine::reply_asks_to_close(reply);
}

void worker::append_answer(std::string& wire, const http::http_response& reply,
                           std::string_view body, bool head_request, bool close,
                           unsigned request_version) {
  engine::append_answer(wire, reply, body, head_request, close, request_version, &answer_head_);
}

bool worker::append_answer_in_memory(std::string& wire, const http::http_response& reply,
                                     bool head_request, bool close, unsigned request_version) {
  return engine::append_answer_in_memory(wire, reply, head_request, close, request_version,
                                         &answer_head_);
}

void worker::count_answer(request_method method, unsigned code, std::size_t bytes_written,
                          std::chrono::nanoseconds taken) {
  stats_.bytes_written.add(bytes_written);
  stats_.count_answer(method, code, taken);
}

void worker::close_all() {
  wakeup_.cancel();
  for (const waiting_client& waiting : std::exchange(waiting_, {})) {
    ::close(waiting.client.descriptor);
    stats_.count_closed(close_reason::stopped);
    waiting.owner->clients_taken_in(1);
  }
  while (!connections_.empty()) connections_.back()->close(close_reason::stopped);
}

}  // namespace engine
