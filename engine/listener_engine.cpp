// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// Hello_service::listener_engine.
#include "hello_service/listener_engine.h"

#include "engine/cpprest/library_binding.h"
#include "engine/server.h"

#include <pplx/threadpool.h>

namespace hello_service {

struct listener_engine::state {
  engine::server server;
};

listener_engine::listener_engine() {
  // cpprestsdk's shared thread pool is made on first use and destroyed at exit in the reverse
  // order: made before the engine, it outlives the engine and the listeners, whose close goes
  // through it.
  crossplat::threadpool::shared_instance();
  state_ = std::make_unique<state>();
}

listener_engine::~listener_engine() = default;

pplx::task<void> listener_engine::open(web::http::experimental::listener::http_listener& listener) {
  // The library deletes its server object when its last listener closes, so it is handed the
  // engine again before every open.
  engine::use_as_library_server(state_->server);
  return listener.open();
}

listener_engine::restart_window::restart_window(listener_engine& engine) : engine_(engine) {
  engine_.state_->server.keep_ports_for_restart();
}

listener_engine::restart_window::~restart_window() { engine_.state_->server.finish_restart(); }

}  // namespace hello_service
