// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The engine's own lines about what it refuses or cuts short (evictions, timeouts, requests it
// refused, answers it made itself, accept failures), at warning level in the process's log. They
// are rate-limited by kind, so that a flood of bad clients costs a few lines a second, never a
// line per request: a kind writes at most one line a second, and that line also tells how many
// of its kind were left out since the one before.
//
// Thread-safe. A kind that is not due costs two atomic operations; the line's text is only made
// when it is posted.
//
// Every layer of the engine above net/ writes such lines (the session, cpprestsdk's glue, the
// workers and ports), so they live in the lowest of those, where each includes them downward;
// they need nothing of the engine, only the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

enum class warning_kind : std::size_t {
  evicted,          // a connection closed to make room for a new client
  timed_out,        // a connection closed at one of its deadlines
  refused_request,  // a request answered 4xx by the engine (framing, limits)
  server_error,     // an answer of the engine's own: 500 for a bad reply, 503 for none
  accept_failed,    // the listening socket could not accept
  waited_for_memory,  // a request body waits for the process's budget of body memory
  close_cut_short,    // a listener's close stopped waiting for a handler that had not returned
  slower_path,        // a check at start found a faster way unavailable (once per process)
  count_
};

// The count of left-out lines of `kind` when a line is due now, else nothing (and that line is
// counted as left out).
bool warning_due(warning_kind kind, std::uint64_t& left_out);

// Posts `text`, with the count of lines left out before it, at warning level.
void post_warning(const std::string& text, std::uint64_t left_out);

// Posts the line `describe()` makes when one of `kind` is due.
template <typename Describe>
void warn(warning_kind kind, Describe&& describe) {
  std::uint64_t left_out = 0;
  if (warning_due(kind, left_out)) post_warning(describe(), left_out);
}

}  // namespace engine
