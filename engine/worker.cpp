#include "worker.h"

#include "connection.h"
#include "memory_release.h"
#include "port.h"
#include "warnings.h"
#include "engine/settings.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <mutex>
#include <vector>

namespace engine {
namespace {

// Deadlines are checked this often: a timeout may run this much late, never early.
constexpr std::chrono::milliseconds sweep_interval(100);
// Read buffers kept for reuse: enough for the connections that are busy at once on one thread.
constexpr std::size_t kept_buffers = 64;
// Idle connections that may read straight into a buffer of their own (4 KiB each).
constexpr std::size_t max_idle_readers = 64;

// An answer that has not gone out in this long waits on a client that does not read.
constexpr std::chrono::seconds stalled_write(1);

// An idle keep-alive connection goes first, or one lingering after its last answer (answered
// already, it only reads what the client still sends): the one in that state longest. Then the
// slowest client: the one that has taken longest to send its request, or to read an answer that
// has waited at least `stalled_write` (its request was answered; the client is not reading it).
// Connections whose request is being handled, or whose answer is going out, are never taken.
int eviction_rank(const connection& c, std::chrono::steady_clock::time_point now) {
  using phase = connection::phase;
  switch (c.current_phase()) {
    case phase::idle:
    case phase::lingering:
      return 0;
    case phase::reading_header:
    case phase::reading_body:
      return 1;
    case phase::writing:
      return now - c.phase_since() >= stalled_write ? 1 : 2;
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

// An IPv4 client of the dual-stack wildcard socket arrives as ::ffff:a.b.c.d; handlers see a.b.c.d,
// as they did from an IPv4 socket.
std::string address_of(const sockaddr_storage& peer) {
  namespace ip = boost::asio::ip;
  if (peer.ss_family == AF_INET) {
    return ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr))
        .to_string();
  }
  if (peer.ss_family != AF_INET6) return std::string();
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
  const ip::address_v6 address(bytes, v6.sin6_scope_id);
  return address.is_v4_mapped() ? ip::make_address_v4(ip::v4_mapped, address).to_string()
                                : address.to_string();
}

}  // namespace

void mailbox::post(std::function<void()> work) {
  std::shared_lock lock(mutex_);
  if (context_ != nullptr) boost::asio::post(*context_, std::move(work));
}

void mailbox::close() {
  std::unique_lock lock(mutex_);
  context_ = nullptr;
}

worker::worker(const settings& limits, std::size_t number,
               std::atomic<std::size_t>& open_connections, memory_release& memory,
               pplx::task<void> ready_reply)
    : limits_(limits),
      number_(number),
      open_connections_(open_connections),
      memory_(memory),
      ready_reply_(std::move(ready_reply)),
      inbox_(std::make_shared<mailbox>(context_)),
      sweep_timer_(context_) {
  sweep();
  thread_ = std::thread([this] { run(); });
}

// An exception that escapes a handler of the loop (memory ran out, say) ends neither the worker
// nor its connections: the loop goes on, as Asio allows after an exception, and the connection
// whose handler threw is left to its deadline.
void worker::run() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

worker::~worker() {
  inbox_->close();
  std::promise<void> closed;
  boost::asio::post(context_, [this, &closed] {
    close_all();
    sweep_timer_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  context_.stop();
  thread_.join();
}

void worker::adopt(const accepted_client& client, const std::shared_ptr<port>& owner) {
  if (open_connections_.load(std::memory_order_relaxed) >= limits_.max_connections &&
      !evict_one()) {
    warn(warning_kind::evicted, [&] {
      return "refused a new client from " + address_of(client.peer) +
             ": every connection is busy at the connection limit (" +
             std::to_string(limits_.max_connections) + ")";
    });
    ::close(client.descriptor);
    return;
  }
  boost::asio::ip::tcp::socket socket(context_);
  boost::system::error_code error;
  socket.assign(owner->protocol(), client.descriptor, error);
  if (error) {
    ::close(client.descriptor);
    return;
  }
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  auto added = std::make_shared<connection>(std::move(socket), address_of(client.peer), *this,
                                            owner, limits_);
  connections_.push_front(added);
  added->place_in_worker = connections_.begin();
  added->start();
  if (const auto deadline = added->owner()->drain_deadline()) added->drain(*deadline);
}

void worker::forget(connection& gone) {
  open_connections_.fetch_sub(1, std::memory_order_relaxed);
  connections_.erase(gone.place_in_worker);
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
  victim->close();
  return true;
}

void worker::drain(const port* closing, std::chrono::steady_clock::time_point deadline) {
  // Draining may close connections, which leave the list: walk a copy.
  const std::vector<std::shared_ptr<connection>> current(connections_.begin(), connections_.end());
  for (const auto& each : current) {
    if (each->owner() == closing) each->drain(deadline);
  }
}

void worker::sweep() {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<std::shared_ptr<connection>> current(connections_.begin(), connections_.end());
  for (const auto& each : current) each->check_deadline(now);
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

bool worker::begin_idle_read() {
  if (idle_readers_ >= max_idle_readers) return false;
  ++idle_readers_;
  return true;
}

void worker::end_idle_read() { --idle_readers_; }

void worker::close_all() {
  while (!connections_.empty()) connections_.front()->close();
}

}  // namespace engine
