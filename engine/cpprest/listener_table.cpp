// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The listeners of a port, and dispatch by path.
#include "cpprest/listener_table.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace engine {

namespace http = web::http;

namespace {

// The methods `listener` has handlers for, as the library lists them in its own 405's Allow.
std::string supported_methods(const library_listener& listener) {
  std::string allowed;
  for (const auto& [method, handler] : listener.m_supported_methods) {
    if (!allowed.empty()) allowed += ", ";
    allowed += method;
  }
  return allowed;
}

// The library answers TRACE itself with the request echoed back, cookies and credentials
// included, which a script in a browser may then read (cross-site tracing). Here TRACE reaches
// the listener only through a handler it has for TRACE; else it is a method like any other that
// the listener does not support: for its handler of all requests, or answered 405 with Allow.
// A method with a handler of its own goes straight to it, as the library's handle_request (of
// the pinned version) would send it, but found once rather than twice and without the copy of
// the request that handle_request takes by value; every other method goes through it.
void hand_to(library_listener& listener, http::http_request& request) {
  const auto& handlers = listener.m_supported_methods;
  const auto handler = handlers.find(request.method());
  if (handler != handlers.end()) return handler->second(request);
  if (request.method() != http::methods::TRCE) return listener.handle_request(request);
  if (listener.m_all_requests) return listener.m_all_requests(request);
  http::http_response refusal(http::status_codes::MethodNotAllowed);
  refusal.headers().add("Allow", supported_methods(listener));
  request.reply(refusal);
}

// Whether web::uri::decode would change `path` or refuse it: an escape, or a byte beyond ASCII.
bool needs_decoding(const std::string& path) {
  for (const char each : path) {
    if (each == '%' || static_cast<unsigned char>(each) > 127) return true;
  }
  return false;
}

}  // namespace

std::string listener_path(const web::uri& address) {
  std::string path;
  for (const std::string& segment : web::uri::split_path(web::uri::decode(address.path()))) {
    path += "/" + segment;
  }
  return path + "/";
}

listener_table::listener_table(std::size_t readers) : paths_(readers) {}

void listener_table::add(library_listener* listener) {
  const std::string path = listener_path(listener->uri());
  auto added = std::make_unique<entry>(listener, paths_.readers());
  std::unique_lock lock(paths_);
  if (!by_path_.emplace(path, std::move(added)).second) {
    throw std::invalid_argument("a listener is already registered at " + path);
  }
}

bool listener_table::remove(library_listener* listener,
                            std::chrono::steady_clock::time_point limit) {
  std::unique_ptr<entry> removed;
  {
    std::unique_lock lock(paths_);
    for (auto it = by_path_.begin(); it != by_path_.end(); ++it) {
      if (it->second->listener == listener) {
        removed = std::move(it->second);
        by_path_.erase(it);
        break;
      }
    }
  }
  if (!removed) return true;
  // Waits for the calls that found the listener before it left the table. Only the remover
  // touches left_running_.
  if (!removed->calls.try_lock_until(limit)) {
    left_running_.push_back(std::move(removed));
    return false;
  }
  removed->calls.unlock();
  return true;
}

bool listener_table::left_running_on(std::size_t reader) const {
  for (const auto& each : left_running_) {
    if (each->calls.held_by(reader)) return true;
  }
  return false;
}

// Called from outside the workers, which hold the numbered shares: as a writer, briefly, since
// dispatches hold the paths only while they look one up.
bool listener_table::is_only(const library_listener* listener) const {
  std::unique_lock lock(paths_);
  return by_path_.size() == 1 && by_path_.begin()->second->listener == listener;
}

// Longest registered prefix of the decoded path, segment by segment. With one listener at "/"
// every path is served by it.
const listener_table::entry* listener_table::find(const std::string& decoded_path) const {
  if (by_path_.size() == 1 && by_path_.begin()->first == "/") return by_path_.begin()->second.get();
  const std::vector<std::string> segments = web::uri::split_path(decoded_path);
  for (std::size_t count = segments.size() + 1; count-- > 0;) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += "/" + segments[i];
    path += "/";
    const auto it = by_path_.find(path);
    if (it != by_path_.end()) return it->second.get();
  }
  return nullptr;
}

bool listener_table::dispatch(http::http_request& request, std::size_t reader) const {
  // Decoded even when one listener at "/" serves every path, so that a bad escape is refused
  // alike. A path of plain ASCII without '%' decodes to itself, so it is looked up as it is.
  const std::string& path = request.request_uri().path();
  const bool escaped = needs_decoding(path);
  std::string decoded;
  try {
    if (escaped) decoded = web::uri::decode(path);
  } catch (const std::exception&) {
    {
      const per_reader_lock::reading paths(paths_, reader);
      if (by_path_.empty()) return false;
    }
    request.reply(http::status_codes::BadRequest);
    return true;
  }
  const entry* target = nullptr;
  {
    const per_reader_lock::reading paths(paths_, reader);
    if (by_path_.empty()) return false;
    target = find(escaped ? decoded : path);
    if (target) target->calls.lock_shared(reader);
  }
  if (!target) {
    request.reply(http::status_codes::NotFound);
    return true;
  }
  const per_reader_lock::reading call(target->calls, reader, std::adopt_lock);
  request._set_listener_path(target->listener->uri().path());
  try {
    hand_to(*target->listener, request);
  } catch (...) {
    request._reply_if_not_already(http::status_codes::InternalError);
  }
  return true;
}

}  // namespace engine
