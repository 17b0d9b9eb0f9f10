// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The engine as the library's HTTP server.
#include "engine/cpprest/library_binding.h"

#include <cpprest/details/http_server.h>
#include <cpprest/details/http_server_api.h>

#include <exception>
#include <memory>
#include <stdexcept>

namespace engine {
namespace {

namespace library = web::http::experimental::details;

// What the engine throws reaches the library, which keeps it in its tasks, and its thread pool
// may release those only after the module has been unloaded. An exception whose code is the
// module's (Boost's system_error is compiled into it) would then crash the process as it is
// destroyed: only the message travels, in a type whose code lives in the C++ library.
template <typename Call>
pplx::task<void> reported_to_library(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what());
  } catch (...) {
    throw std::runtime_error("the HTTP engine failed");
  }
  return pplx::task_from_result();
}

// What the library holds and deletes: a forwarder. The engine itself stays the module's.
class library_binding final : public library::http_server {
 public:
  explicit library_binding(library_server& engine) : engine_(engine) {}

  pplx::task<void> start() override {
    return reported_to_library([this] { engine_.start(); });
  }
  pplx::task<void> stop() override {
    return reported_to_library([this] { engine_.stop(); });
  }
  pplx::task<void> register_listener(library_listener* listener) override {
    return reported_to_library([this, listener] { engine_.add_listener(listener); });
  }
  pplx::task<void> unregister_listener(library_listener* listener) override {
    return reported_to_library([this, listener] { engine_.remove_listener(listener); });
  }
  pplx::task<void> respond(web::http::http_response response) override {
    return engine_.respond(std::move(response));
  }

 private:
  library_server& engine_;
};

}  // namespace

void use_as_library_server(library_server& engine) {
  if (library::http_server_api::has_listener()) return;
  library::http_server_api::register_server_api(std::make_unique<library_binding>(engine));
}

}  // namespace engine
