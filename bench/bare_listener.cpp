// The upper bound for any module built on cpprestsdk: a listener that gives the module's reply
// (200, "Hello World!", text/plain; charset=utf-8) to GET, PUT, POST and DELETE, and does
// nothing else: no log, no host. Serves until SIGINT or SIGTERM. Under it runs either
// cpprestsdk's own server ("stock", with a thread pool of THREADS) or the module's engine
// ("engine", with THREADS event loops). Given CERTIFICATE and KEY (PEM files) it serves
// https:// with them instead.
//
// usage: bare_listener PORT THREADS [stock|engine] [CERTIFICATE KEY]
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"

#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_listener.h>
#include <pplx/threadpool.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using web::http::http_request;
using web::http::methods;

void reply_hello(const http_request& request) {
  request.reply(web::http::status_codes::OK, "Hello World!", "text/plain; charset=utf-8");
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string under = argc >= 4 ? argv[3] : "stock";
  if ((argc != 3 && argc != 4 && argc != 6) || (under != "stock" && under != "engine")) {
    std::fputs("usage: bare_listener PORT THREADS [stock|engine] [CERTIFICATE KEY]\n", stderr);
    return 2;
  }
  const bool tls = argc == 6;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  engine::server engine;
  if (under == "engine") {
    setenv("HELLO_THREADS", argv[2], 1);
    crossplat::threadpool::initialize_with_threads(2);
    engine::use_as_library_server(engine);
  } else {
    crossplat::threadpool::initialize_with_threads(std::stoul(argv[2]));
  }
  web::http::experimental::listener::http_listener_config config;
  if (tls) {
    const std::string certificate = argv[4], key = argv[5];
    config.set_ssl_context_callback([certificate, key](boost::asio::ssl::context& context) {
      context.use_certificate_chain_file(certificate);
      context.use_private_key_file(key, boost::asio::ssl::context::pem);
    });
  }
  web::http::experimental::listener::http_listener listener(
      web::uri(std::string(tls ? "https" : "http") + "://0.0.0.0:" + argv[1]), config);
  for (const auto& method : {methods::GET, methods::PUT, methods::POST, methods::DEL}) {
    listener.support(method, reply_hello);
  }
  listener.open().wait();
  int signal = 0;
  sigwait(&stop_signals, &signal);
  listener.close().wait();
  return 0;
}
