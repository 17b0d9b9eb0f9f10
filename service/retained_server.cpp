#include "retained_server.h"

#include <cpprest/details/http_server.h>
#include <cpprest/details/http_server_api.h>

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace web::http::experimental::details {
// The library's own Boost.Asio server, exported by libcpprest but declared in no public header.
std::unique_ptr<http_server> make_http_asio_server();
}  // namespace web::http::experimental::details

namespace service {
namespace {

namespace library = web::http::experimental::details;
using server_list = std::vector<std::unique_ptr<library::http_server>>;

// The stopped servers, never destroyed: a late handler may reach one even while the process
// exits. Each is a few hundred bytes; one is retired per close of the module listener.
server_list& retired_servers() {
  alignas(server_list) static unsigned char storage[sizeof(server_list)];
  static server_list* const servers = ::new (storage) server_list();
  return *servers;
}

// Forwards everything to the library's own server, and retires that server instead of deleting
// it when the library deletes this one. The library deletes it while holding its own lock, so
// retirements never overlap.
class retained_server final : public library::http_server {
 public:
  retained_server() : server_(library::make_http_asio_server()) {}
  ~retained_server() override { retired_servers().push_back(std::move(server_)); }

  pplx::task<void> start() override { return server_->start(); }
  pplx::task<void> stop() override { return server_->stop(); }
  pplx::task<void> register_listener(
      web::http::experimental::listener::details::http_listener_impl* listener) override {
    return server_->register_listener(listener);
  }
  pplx::task<void> unregister_listener(
      web::http::experimental::listener::details::http_listener_impl* listener) override {
    return server_->unregister_listener(listener);
  }
  pplx::task<void> respond(web::http::http_response response) override {
    return server_->respond(std::move(response));
  }

 private:
  std::unique_ptr<library::http_server> server_;
};

}  // namespace

void use_retained_server() {
  if (library::http_server_api::has_listener()) return;
  library::http_server_api::register_server_api(std::make_unique<retained_server>());
}

}  // namespace service
