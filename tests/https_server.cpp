// A child process for tests that measure a TLS server from outside: an https:// listener on the
// engine, one worker (or HELLO_THREADS), answering GET with "secure", with the certificate and
// key named. Serves until SIGTERM. usage: https_server PORT CERTIFICATE KEY
#include "engine/cpprest/library_binding.h"
#include "engine/server.h"

#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_listener.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: https_server PORT CERTIFICATE KEY\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  setenv("HELLO_THREADS", "1", 0);  // unless the caller asks for more
  engine::server engine;
  engine::use_as_library_server(engine);
  web::http::experimental::listener::http_listener_config config;
  const std::string certificate = argv[2], key = argv[3];
  config.set_ssl_context_callback([certificate, key](boost::asio::ssl::context& context) {
    context.use_certificate_chain_file(certificate);
    context.use_private_key_file(key, boost::asio::ssl::context::pem);
  });
  web::http::experimental::listener::http_listener listener(
      web::uri(std::string("https://127.0.0.1:") + argv[1]), config);
  listener.support(web::http::methods::GET, [](const web::http::http_request& request) {
    request.reply(web::http::status_codes::OK, "secure");
  });
  listener.open().wait();
  std::puts("serving");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  listener.close().wait();
  return 0;
}
