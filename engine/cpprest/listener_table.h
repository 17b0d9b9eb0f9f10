// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The listeners registered on one port, by path, and the dispatch of a request to the one whose
// path is the longest prefix of the request's, as cpprestsdk's own server does it.
// Thread-safe: requests are dispatched on many threads while listeners come and go. Dispatch
// writes nothing that another dispatching thread writes (see per_reader_lock.h), since it runs
// for every request on every worker.
#pragma once

#include "cpprest/library_pin.h"
#include "engine/cpprest/library_binding.h"
#include "cpprest/per_reader_lock.h"

#include <cpprest/http_listener.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine {

class listener_table {
 public:
  // For dispatch from up to `readers` threads at once, numbered from 0.
  explicit listener_table(std::size_t readers);

  // Adds `listener` under its URI's path. Throws std::invalid_argument when the path is taken.
  void add(library_listener* listener);

  // Removes `listener`; when this returns, no call into it will start, and every call into it
  // has returned, unless `limit` passed first: then returns false, and the calls still running
  // go on (the table keeps what they use). Called from within a call into that listener, it
  // waits for that call too, so until `limit`.
  bool remove(library_listener* listener,
              std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::time_point::max());

  // Whether a call on `reader` into a listener that `remove` gave up waiting for still runs.
  bool left_running_on(std::size_t reader) const;

  // Whether `listener` is the one listener in the table.
  bool is_only(const library_listener* listener) const;

  // Hands `request` to the listener that serves its path, or answers it 404 when none does and
  // 400 when its path is not valid percent-encoding. TRACE goes to the listener's own handler for
  // TRACE, when it has one; else it is answered as a method the listener does not support, never
  // echoed back as the library's built-in TRACE would. Exceptions from the listener's handler are
  // answered 500 (when the handler has not replied) and go no further. Returns false, with the
  // request untouched, when the table holds no listener at all. `reader` is the calling
  // thread's number, below the count given at construction, and no other thread's at the time.
  bool dispatch(web::http::http_request& request, std::size_t reader) const;

 private:
  struct entry {
    entry(library_listener* served, std::size_t readers) : listener(served), calls(readers) {}
    library_listener* const listener;
    mutable per_reader_lock calls;  // held shared by every call into the listener
  };
  const entry* find(const std::string& decoded_path) const;

  // Guards by_path_. A dispatch takes its entry's `calls` before it lets go of this, so that a
  // removal, which takes the entry out under this lock and then waits on `calls`, waits for
  // every call that found the entry; handlers run without it, and so may open listeners.
  mutable per_reader_lock paths_;
  std::map<std::string, std::unique_ptr<entry>> by_path_;
  // Entries removed while calls into them still ran: those calls release their shares here.
  std::vector<std::unique_ptr<entry>> left_running_;
};

// The path under which a listener on `address` is registered: its decoded path, ending in '/'.
std::string listener_path(const web::uri& address);

}  // namespace engine
