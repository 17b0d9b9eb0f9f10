// The listeners registered on one port, by path, and the dispatch of a request to the one whose
// path is the longest prefix of the request's, as cpprestsdk's own server does it.
// Thread-safe: requests are dispatched on many threads while listeners come and go.
#pragma once

#include "engine/server.h"
#include "library_pin.h"

#include <cpprest/http_listener.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace engine {

class listener_table {
 public:
  // Adds `listener` under its URI's path. Throws std::invalid_argument when the path is taken.
  void add(library_listener* listener);

  // Removes `listener`; when this returns, no call into it is running or will start.
  void remove(library_listener* listener);

  // Whether `listener` is the one listener in the table.
  bool is_only(const library_listener* listener) const;

  // Hands `request` to the listener that serves its path, or answers it 404 when none does and
  // 400 when its path is not valid percent-encoding. Exceptions from the listener's handler are
  // answered 500 (when the handler has not replied) and go no further.
  void dispatch(web::http::http_request& request) const;

 private:
  struct entry {
    library_listener* listener;
    mutable std::shared_mutex calls;  // held shared by every call into the listener
    bool removed = false;
  };
  std::shared_ptr<entry> find(const web::uri& request_uri) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<entry>> by_path_;
};

// The path under which a listener on `address` is registered: its decoded path, ending in '/'.
std::string listener_path(const web::uri& address);

}  // namespace engine
