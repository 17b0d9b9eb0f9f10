/*
 * Routes each request to the listener registered on the longest matching path while listeners come
 * and go. The table's mutex guards the map, whereas each entry's own lock is held shared during a
 * call into its listener. Because find hands out a shared entry, dispatch runs a handler without
 * holding the map, and remove can take the entry out first and then wait for the calls still
 * inside it.
 */
#include "listener_table.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace engine {

namespace http = web::http;

std::string listener_path(const web::uri& address) {
  std::string path;
  for (const std::string& segment : web::uri::split_path(web::uri::decode(address.path()))) {
    path += "/" + segment;
  }
  return path + "/";
}

void listener_table::add(library_listener* listener) {
  const std::string path = listener_path(listener->uri());
  auto added = std::make_shared<entry>();
  added->listener = listener;
  std::unique_lock lock(mutex_);
  if (!by_path_.emplace(path, std::move(added)).second) {
    throw std::invalid_argument("a listener is already registered at " + path);
  }
}

// A thread that is inside a call into this listener must not come here: it would wait for its own
// shared lock. An unknown listener is ignored.
void listener_table::remove(library_listener* listener) {
  std::shared_ptr<entry> removed;
  {
    // Held only for the erase: waiting for handlers under this lock would stall requests to the
    // port's other listeners.
    std::unique_lock lock(mutex_);
    for (auto it = by_path_.begin(); it != by_path_.end(); ++it) {
      if (it->second->listener == listener) {
        removed = std::move(it->second);
        by_path_.erase(it);
        break;
      }
    }
  }
  if (!removed) return;
  // Waits for the calls that found the listener before it left the table.
  std::unique_lock calls(removed->calls);
  // A dispatch that found the entry before the erase but locks it only after this sees the flag
  // and answers 404 instead of using the listener.
  removed->removed = true;
}

bool listener_table::is_only(const library_listener* listener) const {
  std::shared_lock lock(mutex_);
  return by_path_.size() == 1 && by_path_.begin()->second->listener == listener;
}

// Longest registered prefix of the decoded path, segment by segment. With one listener at "/"
// every path is served by it; the path is still decoded, so that a bad escape is refused alike.
std::shared_ptr<listener_table::entry> listener_table::find(const web::uri& request_uri) const {
  const std::string decoded = web::uri::decode(request_uri.path());
  std::shared_lock lock(mutex_);
  if (by_path_.size() == 1 && by_path_.begin()->first == "/") return by_path_.begin()->second;
  const std::vector<std::string> segments = web::uri::split_path(decoded);
  // For "/a/b/c" the keys tried are "/a/b/c/", "/a/b/", "/a/" and "/". Whole segments are
  // compared, so "/ab" does not match a listener at "/a".
  for (std::size_t count = segments.size() + 1; count-- > 0;) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += "/" + segments[i];
    path += "/";
    const auto it = by_path_.find(path);
    if (it != by_path_.end()) return it->second;
  }
  return nullptr;
}

void listener_table::dispatch(http::http_request& request) const {
  std::shared_ptr<entry> target;
  try {
    target = find(request.request_uri());
  } catch (const std::exception&) {
    request.reply(http::status_codes::BadRequest);
    return;
  }
  if (target) {
    std::shared_lock calls(target->calls);
    if (!target->removed) {
      request._set_listener_path(target->listener->uri().path());
      try {
        target->listener->handle_request(request);
      } catch (...) {
        request._reply_if_not_already(http::status_codes::InternalError);
      }
      return;
    }
  }
  request.reply(http::status_codes::NotFound);
}

}  // namespace engine
