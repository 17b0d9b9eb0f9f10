// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The server.
#include "engine/server.h"

#include "net/handed_sockets.h"
#include "engine/cpprest/library_version.h"
#include "engine/cpprest/listen_address.h"
#include "engine/net/socket_address.h"
#include "engine/status_source.h"

#include "net/tls_context.h"
#include "http1/session.h"
#include "memory_release.h"
#include "metrics_endpoint.h"
#include "stats.h"
#include "http1/warnings.h"
#include "port.h"
#include "cpprest/request_context.h"
#include "cpprest/worker_scheduler.h"
#include "worker.h"

#include "actors/log.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace engine {
namespace {

// Beyond the drain deadline, closing connections still have this long to finish closing.
constexpr std::chrono::milliseconds close_margin(500);

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* const listing = ::opendir("/proc/self/fd")) {
    while (::readdir(listing) != nullptr) ++count;
    ::closedir(listing);
    return count > 3 ? count - 3 : 0;  // ".", ".." and the listing's own descriptor
  }
  return 0;
}

hello_service_figures read_figures(const void* engine) {
  const auto& serving = *static_cast<const server*>(engine);
  return {serving.requests_answered(), serving.open_connections()};
}

// The host's status line, when the host offers to show the figures (see status_source.h).
void offer_figures_to_host(const server* engine) {
  static const auto source = reinterpret_cast<decltype(&hello_service_status_source)>(
      ::dlsym(RTLD_DEFAULT, hello_service_status_source_name));
  if (source != nullptr) source(engine != nullptr ? read_figures : nullptr, engine);
}

}  // namespace

// The reply task is complete before it is returned. The library attaches a continuation to it
// that only observes it; running that on the spot spares a thread pool hand-off per request.
// Tasks refer to it by reference, not by a shared pointer, so that threads do not contend on one
// reference count; the engine outlives its listeners, and so every reply task. pplx's interface
// has no virtual destructor: the engine owns and deletes it as this type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class inline_scheduler final : public pplx::scheduler_interface {
 public:
  void schedule(pplx::TaskProc_t procedure, void* parameter) override { procedure(parameter); }
};
#pragma GCC diagnostic pop

server::server()
    : inline_scheduler_(std::make_unique<inline_scheduler>()),
      memory_release_(std::make_unique<memory_release>()),
      stats_(std::make_unique<engine_stats>()) {}

server::~server() {
  keeping_ports_ = false;
  stop_now();
  offer_figures_to_host(nullptr);
  retired_workers_.clear();
}

void server::start() {
  // A stop in a restart left everything running for the next listener.
  stop_deferred_ = false;
  if (!workers_.empty()) return;
  // Workers still inside a handler call that a close stopped waiting for run on with their
  // settings; they are joined when the engine goes, not here, where the handler might be
  // waiting for this very open.
  if (!retired_workers_.empty() && settings_) retired_settings_.push_back(std::move(settings_));
  // Before anything reaches into the library's internals.
  check_loaded_library_version();
  worker_schedulers_available();  // its warning, if any, before the workers start
  settings_ = std::make_unique<settings>(settings_from_environment());
  if (!settings_->metrics_listen.empty()) {
    metrics_ = std::make_unique<metrics_endpoint>(net::parse_socket_address(settings_->metrics_listen),
                                                  [this] { return metrics_text(); });
  }
  for (unsigned i = 0; i < settings_->threads; ++i) {
    // Each worker hands back a task of its own, so that the library's continuation on it never
    // contends with another worker's for the task's lock.
    workers_.push_back(std::make_unique<worker>(
        *settings_, i, open_connections_, *memory_release_,
        pplx::task_from_result(pplx::task_options(*inline_scheduler_)),
        stats_->new_worker_block()));
  }
  // Measured once the workers hold their event loops' descriptors (three each).
  settings_->max_connections =
      std::min(settings_->max_connections, connection_ceiling(open_descriptor_count()));
  offer_figures_to_host(this);
  std::unique_lock lock(reply_guard_);
  accepting_replies_ = true;
}

void server::stop() {
  // The library stops its server when its last listener closes, which in a restart is the one
  // being replaced: the workers, ports and connections stay for the next listener.
  if (keeping_ports_) {
    stop_deferred_ = true;
    return;
  }
  stop_now();
}

void server::stop_now() {
  stop_deferred_ = false;
  {
    std::unique_lock lock(reply_guard_);
    accepting_replies_ = false;
  }
  for (auto* each : {&ports_, &kept_ports_}) {
    for (const auto& [endpoint, open] : *each) open->stop_accepting();
    each->clear();
  }
  for (const auto& each : workers_) each->request_stop();
  // A worker still inside a handler call that a close stopped waiting for (a handler waiting
  // for that close, say) cannot be joined now: it is when the engine goes.
  for (auto& each : workers_) {
    if (handler_left_running_on(each->number())) retired_workers_.push_back(std::move(each));
  }
  workers_.clear();
  left_running_.clear();
  metrics_.reset();
}

bool server::handler_left_running_on(std::size_t worker_number) const {
  return std::any_of(left_running_.begin(), left_running_.end(), [&](const auto& each) {
    return each->listeners().left_running_on(worker_number);
  });
}

void server::add_listener(library_listener* listener) {
  if (workers_.empty()) throw std::logic_error("the HTTP engine is not started");
  const std::string address = listener->uri().to_string();
  const std::string scheme = listener->uri().scheme();
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument("the HTTP engine serves http:// and https:// addresses, not " +
                                address);
  }
  const bool tls = scheme == "https";
  const boost::asio::ip::tcp::endpoint endpoint = listen_endpoint(listener->uri());
  // A port speaks TLS or not, for all its listeners: one that asks for TLS is never served in
  // the clear.
  const auto require_same_scheme = [&](const port& serving) {
    if (serving.serves_tls() == tls) return;
    throw std::invalid_argument("the port of " + address + " serves " +
                                (serving.serves_tls() ? "https://" : "http://") +
                                " listeners already, and cannot serve a listener at " + address);
  };
  if (metrics_ && endpoint.port() == metrics_->port()) {
    throw std::invalid_argument("the listener at " + address + " asks for port " +
                                std::to_string(endpoint.port()) +
                                ", where the metrics are served (HELLO_METRICS_LISTEN=" +
                                settings_->metrics_listen + "): give the metrics a port of their own");
  }
  if (const auto found = ports_.find(endpoint); found != ports_.end()) {
    require_same_scheme(*found->second);
    found->second->listeners().add(listener);
    return;
  }
  if (const auto kept = kept_ports_.find(endpoint); kept != kept_ports_.end()) {
    const std::shared_ptr<port> taken = kept->second;
    require_same_scheme(*taken);
    // The restart's listener brings its own context (a new certificate, say): new connections
    // take it, those open keep theirs.
    if (tls) {
      taken->set_tls_context(
          configured_tls_context(listener->configuration().get_ssl_context_callback(), address));
    }
    taken->listeners().add(listener);
    kept_ports_.erase(kept);
    ports_.emplace(endpoint, taken);
    // What arrived since the last listener left is handed to this one.
    taken->stop_holding_requests();
    return;
  }
  // Before the port opens: a callback that fails leaves nothing open.
  std::shared_ptr<boost::asio::ssl::context> context;
  if (tls) {
    context = configured_tls_context(listener->configuration().get_ssl_context_callback(), address);
  }
  std::shared_ptr<port> opened = open_port(endpoint);
  opened->set_tls_context(std::move(context));
  opened->listeners().add(listener);
  opened->start_accepting();
  ports_.emplace(endpoint, std::move(opened));
}

// The sockets handed over for that port, else a new one.
std::shared_ptr<port> server::open_port(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::vector<worker*> all;
  for (const auto& each : workers_) all.push_back(each.get());
  if (std::vector<unique_descriptor> handed = handed_sockets_for(endpoint.port());
      !handed.empty()) {
    return std::make_shared<port>(std::move(handed), std::move(all), open_connections_,
                                  settings_->max_connections, stats_->new_accept_block());
  }
  return std::make_shared<port>(endpoint, std::move(all), open_connections_,
                                settings_->max_connections, stats_->new_accept_block());
}

void server::remove_listener(library_listener* listener) {
  const auto found = ports_.find(listen_endpoint(listener->uri()));
  if (found == ports_.end()) return;  // never served: its open failed
  const std::shared_ptr<port> closing = found->second;
  if (!closing->listeners().is_only(listener)) return remove_from_table(closing, listener);
  if (keeping_ports_) {
    // A restart in place: the port goes on accepting and serving its connections, and what
    // arrives until the next listener opens waits for it.
    closing->hold_requests();
    remove_from_table(closing, listener);
    kept_ports_[found->first] = closing;
    ports_.erase(found);
    return;
  }
  // The listener keeps answering during the drain, so it leaves the table only afterwards. A
  // handed-over socket is closed like the engine's own: the clients already queued are taken
  // in and answered, and the socket stays open for as long as whoever handed it over keeps it.
  const auto deadline = std::chrono::steady_clock::now() + settings_->drain_timeout;
  drain(closing, deadline);
  closing->wait_for_connections(deadline + close_margin);
  remove_from_table(closing, listener);
  ports_.erase(found);
}

void server::drain(const std::shared_ptr<port>& closing,
                   std::chrono::steady_clock::time_point deadline) {
  closing->begin_drain(deadline);
  closing->stop_accepting();
  for (const auto& each : workers_) {
    worker* const draining = each.get();
    draining->inbox()->post([draining, closing, deadline] { draining->drain(closing.get(), deadline); });
  }
}

// Waits for the calls into `listener` for up to the handler timeout: a handler that waits for
// this very close would otherwise make it wait for ever.
void server::remove_from_table(const std::shared_ptr<port>& from, library_listener* listener) {
  const auto limit = std::chrono::steady_clock::now() + settings_->handler_timeout;
  if (from->listeners().remove(listener, limit)) return;
  left_running_.push_back(from);
  warn(warning_kind::close_cut_short, [&] {
    return "closed the listener at " + listener->uri().to_string() +
           " without waiting any longer for a call into its handler, which had not returned within " +
           std::to_string(settings_->handler_timeout.count()) +
           " ms (HELLO_HANDLER_TIMEOUT_MS); the call goes on (a handler that waits for the close "
           "of its own listener waits on itself)";
  });
}

// The module brackets its first start the same way: only a restart of a running engine counts.
void server::keep_ports_for_restart() {
  keeping_ports_ = true;
  if (!workers_.empty()) stats_->count_restart();
}

std::string server::metrics_text() const {
  stats_totals totals = stats_->read(open_connections());
  totals.log_lines_lost = actors::log::lost_lines();
  return render_prometheus(totals);
}

std::uint64_t server::requests_answered() const {
  return stats_->read(open_connections()).requests_total();
}

// A port that no listener took back drains as a closing one does, without a listener: what was
// held, and what arrives during the drain, is answered 503. With the engine running for other
// listeners nothing needs to wait for that; an engine the restart left with no listener stops
// now, once the drain is over.
void server::finish_restart() {
  keeping_ports_ = false;
  std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<port>> untaken;
  untaken.swap(kept_ports_);
  const auto deadline =
      std::chrono::steady_clock::now() +
      (settings_ ? settings_->drain_timeout : std::chrono::milliseconds(0));
  for (const auto& [endpoint, left] : untaken) {
    drain(left, deadline);
    left->stop_holding_requests();
  }
  if (!stop_deferred_) return;
  for (const auto& [endpoint, left] : untaken) left->wait_for_connections(deadline + close_margin);
  stop_now();
}

pplx::task<void> server::respond(web::http::http_response reply) {
  const auto* context = static_cast<const request_context*>(reply._get_server_context());
  const std::shared_ptr<connection> on = context ? context->answer_on.lock() : nullptr;
  if (!on) return pplx::task_from_result(pplx::task_options(*inline_scheduler_));
  if (on->on_its_worker()) {
    // Replied from the handler itself: the worker runs, so no guard is needed.
    on->respond(std::move(reply));
  } else {
    std::shared_lock lock(reply_guard_);
    if (accepting_replies_) on->respond(std::move(reply));
  }
  // Already complete: the same task for every reply, instead of a new one each time.
  return on->ready_reply();
}

}  // namespace engine
