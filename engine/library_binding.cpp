/*
 * Connects cpprestsdk's listeners to the engine by standing in as the library's server object.
 * Once use_as_library_server has installed the forwarder, the library's start, stop, registration
 * and reply calls pass through it to the one engine it refers to, which must outlive it.
 */
#include "library_binding.h"

#include "server.h"

#include <cpprest/details/http_server.h>
#include <cpprest/details/http_server_api.h>

#include <memory>

namespace engine {
namespace {

namespace library = web::http::experimental::details;

// What the library holds and deletes: a forwarder. The engine itself stays the module's.
class library_binding final : public library::http_server {
 public:
  explicit library_binding(server& engine) : engine_(engine) {}

  pplx::task<void> start() override {
    engine_.start();
    return pplx::task_from_result();
  }
  pplx::task<void> stop() override {
    engine_.stop();
    return pplx::task_from_result();
  }
  pplx::task<void> register_listener(library_listener* listener) override {
    engine_.add_listener(listener);
    return pplx::task_from_result();
  }
  pplx::task<void> unregister_listener(library_listener* listener) override {
    engine_.remove_listener(listener);
    return pplx::task_from_result();
  }
  pplx::task<void> respond(web::http::http_response response) override {
    return engine_.respond(std::move(response));
  }

 private:
  server& engine_;
};

}  // namespace

void use_as_library_server(server& engine) {
  // A server that already has listeners stays in place; replacing it would cut them off from the
  // object they registered with.
  if (library::http_server_api::has_listener()) return;
  library::http_server_api::register_server_api(std::make_unique<library_binding>(engine));
}

}  // namespace engine
