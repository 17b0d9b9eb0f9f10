#include "engine/settings.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace engine {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t most_milliseconds = 24ULL * 3600 * 1000;

struct variable {
  const char* name;
  std::uint64_t lowest;
  std::uint64_t highest;
  const char* unit;
};

// Whole decimal numbers only: a stray sign, blank or suffix is a mistake worth reporting.
std::uint64_t read_variable(const variable& v, std::uint64_t fallback) {
  const char* text = std::getenv(v.name);
  if (text == nullptr) return fallback;
  const std::string_view digits = text;
  std::uint64_t value = 0;
  bool valid = !digits.empty() && digits.size() <= 19;
  for (const char c : digits) {
    if (c < '0' || c > '9') valid = false;
    if (valid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || value < v.lowest || value > v.highest) {
    throw std::invalid_argument(std::string(v.name) + "=" + text + ": expected a whole number of " +
                                v.unit + " from " + std::to_string(v.lowest) + " to " +
                                std::to_string(v.highest));
  }
  return value;
}

unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

milliseconds read_duration(const char* name, milliseconds fallback) {
  return milliseconds(read_variable({name, 1, most_milliseconds, "milliseconds"},
                                    static_cast<std::uint64_t>(fallback.count())));
}

std::size_t read_count(const variable& v, std::size_t fallback) {
  return static_cast<std::size_t>(read_variable(v, fallback));
}

}  // namespace

settings default_settings() {
  settings s{};
  s.threads = std::min(usable_cpus(), 64U);
  s.header_timeout = milliseconds(20'000);
  s.body_timeout = milliseconds(60'000);
  s.idle_timeout = milliseconds(75'000);
  s.handler_timeout = milliseconds(60'000);
  s.send_timeout = milliseconds(60'000);
  s.drain_timeout = milliseconds(1'000);
  s.max_header_bytes = 16 * 1024;
  s.max_body_bytes = 1024 * 1024;
  s.max_body_memory_bytes = 256 * 1024 * 1024;
  s.max_connections = 10'000;
  s.max_requests_per_connection = 1'000;
  return s;
}

settings settings_from_environment() {
  settings s = default_settings();
  s.threads = static_cast<unsigned>(read_variable({"HELLO_THREADS", 1, 256, "threads"}, s.threads));
  s.header_timeout = read_duration("HELLO_HEADER_TIMEOUT_MS", s.header_timeout);
  s.body_timeout = read_duration("HELLO_BODY_TIMEOUT_MS", s.body_timeout);
  s.idle_timeout = read_duration("HELLO_IDLE_TIMEOUT_MS", s.idle_timeout);
  s.handler_timeout = read_duration("HELLO_HANDLER_TIMEOUT_MS", s.handler_timeout);
  s.send_timeout = read_duration("HELLO_SEND_TIMEOUT_MS", s.send_timeout);
  s.drain_timeout = read_duration("HELLO_DRAIN_TIMEOUT_MS", s.drain_timeout);
  s.max_header_bytes =
      read_count({"HELLO_MAX_HEADER_BYTES", 1024, 1024 * 1024, "bytes"}, s.max_header_bytes);
  s.max_body_bytes = read_count({"HELLO_MAX_BODY_BYTES", 0, 1ULL << 32, "bytes"}, s.max_body_bytes);
  s.max_body_memory_bytes = read_count({"HELLO_MAX_BODY_MEMORY_BYTES", 1024, 1ULL << 40, "bytes"},
                                       s.max_body_memory_bytes);
  s.max_connections =
      read_count({"HELLO_MAX_CONNECTIONS", 1, 10'000'000, "connections"}, s.max_connections);
  s.max_requests_per_connection =
      read_count({"HELLO_MAX_REQUESTS_PER_CONNECTION", 1, 1'000'000'000, "requests"},
                 s.max_requests_per_connection);
  return s;
}

std::size_t connection_ceiling(std::size_t descriptors_held) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t kept = descriptors_held + descriptor_reserve;
  return soft > kept ? soft - kept : 1;
}

}  // namespace engine
