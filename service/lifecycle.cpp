#include "lifecycle.h"

#include "endpoint_arguments.h"
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"
#include "handlers/handlers.h"

#include <boost/locale/encoding_utf.hpp>
#include <cpprest/http_listener.h>
#include <pplx/threadpool.h>

#include <exception>
#include <optional>
#include <utility>

namespace service {
namespace {

using web::http::experimental::listener::http_listener;

// The library reports the outcome of open and close through the task: it completes, or it holds
// the exception that says why not. That outcome is the status, so it is read here instead of
// being passed on.
bool completed(const pplx::task<void>& operation) {
  // A listener made on an address whose open failed hands back an empty task from close: no
  // operation took place, and nothing failed.
  if (operation == pplx::task<void>()) return true;
  try {
    operation.wait();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Everything the module keeps while it is loaded. Members are built in this order and destroyed
// in the reverse one, which is what makes exit with the listener open safe:
// - the library's shared thread pool is created first (it is a function-local static, made on
//   first use), so it outlives the listener, whose destructor closes it through that pool;
// - the engine outlives the listener, whose close drains the engine's connections.
// From the close of the listener being replaced to the open of its successor, also when the open
// throws.
class restart_window {
 public:
  explicit restart_window(engine::server& engine) : engine_(engine) {
    engine_.keep_ports_for_restart();
  }
  ~restart_window() { engine_.finish_restart(); }
  restart_window(const restart_window&) = delete;
  restart_window& operator=(const restart_window&) = delete;

 private:
  engine::server& engine_;
};

class module_state {
 public:
  bool start(web::uri address) {
    http_listener replacement(std::move(address));
    // A restart keeps the listening socket open from the old listener to the new one, so that
    // clients connecting meanwhile wait instead of being refused.
    const restart_window window(engine_);
    // Move assignment drops the old listener without closing it, so it is closed here. The
    // outcome does not matter: closing a listener that is not open does nothing or fails, and
    // either way the new listener takes its place.
    completed(listener_.close());
    listener_ = std::move(replacement);
    for (const handlers::method_row& row : handlers::method_table) {
      listener_.support(*row.method, row.handle);
    }
    // The library deletes its server when its last listener closes, so the engine is handed
    // to it again before every open.
    engine::use_as_library_server(engine_);
    return completed(listener_.open());
  }

  bool stop() { return completed(listener_.close()); }

 private:
  struct thread_pool_first {
    thread_pool_first() { crossplat::threadpool::shared_instance(); }
  } thread_pool_first_;
  engine::server engine_;
  http_listener listener_;
};

module_state the_module;

}  // namespace

bool start_service(std::vector<std::wstring>& arguments) {
  const std::optional<std::wstring> listen_address = make_listen_address(arguments);
  if (!listen_address || !names_valid_port(arguments)) return false;
  return the_module.start(web::uri(boost::locale::conv::utf_to_utf<char>(*listen_address)));
}

bool stop_service() { return the_module.stop(); }

}  // namespace service
