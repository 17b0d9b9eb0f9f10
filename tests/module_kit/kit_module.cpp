// An example service module, built with the installed kit: one cpprestsdk listener on every
// interface at the port after "EndPoint1", run on hello_service's HTTP engine, and, given
// "SecureEndPoint PORT", an https:// listener beside it, whose SSL context callback loads the
// certificate and key named after "Certificate" and "Key" (by default the self-signed pair the
// example's build makes). Each answers GET with "kit module answered", other methods with 405,
// and logs one line per answer. A SIGHUP (OnInitialize again) opens the listeners anew in a
// restart window: the ports stay open, and the https:// listener loads its files again, which
// is how a renewed certificate is taken in without refusing a client.
#include <actors/log.h>
#include <hello_service/listener_engine.h>
#include <hello_service/service_module.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <cpprest/http_listener.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using web::http::experimental::listener::http_listener;

// The engine is declared before the listeners, so that it is destroyed after them.
hello_service::listener_engine engine;
std::optional<http_listener> listener;
std::optional<http_listener> secure_listener;

void answer(const web::http::http_request& request) {
  actors::log::post(actors::log_level::info,
                    L"kit module answered " +
                        boost::locale::conv::utf_to_utf<wchar_t>(request.relative_uri().path()));
  request.reply(web::http::status_codes::OK, "kit module answered");
}

// The argument after `name`, or `otherwise`.
std::string argument_after(const std::vector<std::wstring>& arguments, const wchar_t* name,
                           const std::string& otherwise = "") {
  const auto found = std::find(arguments.begin(), arguments.end(), name);
  if (found == arguments.end() || found + 1 == arguments.end()) return otherwise;
  return boost::locale::conv::utf_to_utf<char>(*(found + 1));
}

bool close_all() {
  bool closed = true;
  for (std::optional<http_listener>* each : {&listener, &secure_listener}) {
    if (!*each) continue;
    try {
      (*each)->close().wait();
    } catch (const std::exception&) {
      closed = false;
    }
    each->reset();
  }
  return closed;
}

}  // namespace

bool OnInitialize(void*, const std::vector<std::wstring>& arguments) {
  const std::string port = argument_after(arguments, L"EndPoint1");
  const std::string secure_port = argument_after(arguments, L"SecureEndPoint");
  const std::string certificate = argument_after(arguments, L"Certificate", KIT_CERTIFICATE);
  const std::string key = argument_after(arguments, L"Key", KIT_KEY);
  if (port.empty()) return false;
  // A restart (SIGHUP): the ports stay open for the new listeners, and no client is refused.
  const hello_service::listener_engine::restart_window restarting(engine);
  close_all();
  try {
    listener.emplace("http://*:" + port);
    listener->support(web::http::methods::GET, answer);
    engine.open(*listener).wait();
    if (!secure_port.empty()) {
      web::http::experimental::listener::http_listener_config config;
      // Called once, before the first handshake; what it throws fails the open.
      config.set_ssl_context_callback([certificate, key](boost::asio::ssl::context& context) {
        context.use_certificate_chain_file(certificate);
        context.use_private_key_file(key, boost::asio::ssl::context::pem);
      });
      secure_listener.emplace("https://*:" + secure_port, config);
      secure_listener->support(web::http::methods::GET, answer);
      engine.open(*secure_listener).wait();
    }
    return true;
  } catch (const std::exception& error) {
    // A port that is not a number, a port that is taken, a certificate that cannot be read:
    // the host reports the failed start, after the reason.
    actors::log::post(actors::log_level::error,
                      L"kit module did not start: " +
                          boost::locale::conv::utf_to_utf<wchar_t>(std::string(error.what())));
    close_all();
    return false;
  }
}

bool OnShutdown() { return close_all(); }
