#include "http_date.h"

#include <ctime>

namespace engine {

std::string_view http_date_now() {
  thread_local std::time_t formatted_second = -1;
  thread_local char text[32] = {};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The C locale's day and month names are the English ones that HTTP requires.
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted_second = now;
  }
  return std::string_view(text, length);
}

}  // namespace engine
