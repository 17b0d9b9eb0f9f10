// An example service module, built with the installed kit: one cpprestsdk listener on every
// interface at the port after "EndPoint1", run on hello_service's HTTP engine. It answers GET
// with "kit module answered", other methods with 405, and logs one line per answer.
#include <actors/log.h>
#include <hello_service/listener_engine.h>
#include <hello_service/service_module.h>

#include <boost/locale/encoding_utf.hpp>
#include <cpprest/http_listener.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using web::http::experimental::listener::http_listener;

// The engine is declared before the listener, so that it is destroyed after it.
hello_service::listener_engine engine;
std::optional<http_listener> listener;

void answer(const web::http::http_request& request) {
  actors::log::post(actors::log_level::info,
                    L"kit module answered " +
                        boost::locale::conv::utf_to_utf<wchar_t>(request.relative_uri().path()));
  request.reply(web::http::status_codes::OK, "kit module answered");
}

}  // namespace

bool OnInitialize(void*, const std::vector<std::wstring>& arguments) {
  const auto name = std::find(arguments.begin(), arguments.end(), L"EndPoint1");
  if (name == arguments.end() || name + 1 == arguments.end() || listener) return false;
  try {
    listener.emplace("http://*:" + boost::locale::conv::utf_to_utf<char>(*(name + 1)));
    listener->support(web::http::methods::GET, answer);
    engine.open(*listener).wait();
    return true;
  } catch (const std::exception&) {
    // A port that is not a number, a port that is taken: the host reports the failed start.
    listener.reset();
    return false;
  }
}

bool OnShutdown() {
  if (!listener) return true;
  bool closed = true;
  try {
    listener->close().wait();
  } catch (const std::exception&) {
    closed = false;
  }
  listener.reset();
  return closed;
}
