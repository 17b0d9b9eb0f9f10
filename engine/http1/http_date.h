// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The Date header's value (RFC 9110 IMF-fixdate), formatted at most once a second per thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace engine {

// Writes `time` in that form into `text`; returns its length (always 29).
std::size_t format_http_date(std::time_t time, char (&text)[32]);

// The current time, e.g. "Mon, 21 Dec 2026 11:33:30 GMT". Valid on the calling thread until the
// next call. Thread-safe: each thread has its own copy.
std::string_view http_date_now();

}  // namespace engine
