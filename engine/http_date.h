// The Date header's value (RFC 9110 IMF-fixdate), formatted at most once a second per thread.
#pragma once

#include <string_view>

namespace engine {

// The current time, e.g. "Mon, 21 Dec 2026 11:33:30 GMT". Valid on the calling thread until the
// next call. Thread-safe: each thread has its own copy.
std::string_view http_date_now();

}  // namespace engine
