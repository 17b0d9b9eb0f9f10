#include "lifecycle.h"

#include "accepting_socket.h"
#include "bind_uri.h"
#include "endpoint_arguments.h"
#include "retained_server.h"
#include "handlers/handlers.h"

#include <cpprest/http_listener.h>
#include <pplx/threadpool.h>

#include <exception>
#include <optional>
#include <utility>

namespace service {
namespace {

using web::http::experimental::listener::http_listener;
using web::http::methods;

// The library's shared thread pool is a function-local static, created on first use. Asking for
// it here, before the module listener is constructed, makes the pool outlive the listener: an
// open listener's destructor closes it, and that close waits on the pool. The other way round,
// process exit or unload with an open listener would hang for ever.
const struct thread_pool_first {
  thread_pool_first() { crossplat::threadpool::shared_instance(); }
} thread_pool_first;

http_listener module_listener;

// Destroyed just before the module listener, whose destructor closes it when the module goes
// away with the listener open.
const struct stop_accepting_before_destruction {
  ~stop_accepting_before_destruction() { service::stop_accepting(module_listener.uri().port()); }
} stop_accepting_before_destruction;

// The library reports the outcome of open and close through the task: it completes, or it holds
// the exception that says why not. That outcome is the status, so it is read here instead of
// being passed on.
bool completed(const pplx::task<void>& operation) {
  try {
    operation.wait();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void register_handlers(http_listener& listener) {
  listener.support(methods::GET, handlers::handle_get);
  listener.support(methods::PUT, handlers::handle_put);
  listener.support(methods::POST, handlers::handle_post);
  listener.support(methods::DEL, handlers::handle_delete);
}

}  // namespace

bool start_service(std::vector<std::wstring>& arguments) {
  const std::optional<std::wstring> listen_address = make_listen_address(arguments);
  if (!listen_address) return false;
  std::optional<web::uri> bind_uri = to_bind_uri(*listen_address);
  if (!bind_uri) return false;

  http_listener replacement(std::move(*bind_uri));
  // Move assignment drops the old listener without closing it, so it is closed here, after its
  // listening socket was taken away (see accepting_socket.h). The outcome of the close does not
  // matter: closing a listener that is not open does nothing or fails, and either way the new
  // listener takes its place.
  stop_accepting(module_listener.uri().port());
  completed(module_listener.close());
  module_listener = std::move(replacement);

  register_handlers(module_listener);
  use_retained_server();
  return completed(module_listener.open());
}

bool stop_service() {
  stop_accepting(module_listener.uri().port());
  return completed(module_listener.close());
}

}  // namespace service
