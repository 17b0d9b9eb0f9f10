// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Request targets and Host headers checked.
#include "http1/request_target.h"

#include <algorithm>
#include <array>

namespace engine {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// What the URI type takes in a path, query or fragment.
bool uri_takes(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == '%' || c == '/' || c == ':' || c == '@' ||
         c == '?' || c == '#';
}

// The length of "scheme://" at the start of `target`, or 0 when it does not start so.
std::size_t scheme_and_slashes(std::string_view target) {
  if (target.empty() || !is_alpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() &&
         (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' || target[i] == '-' ||
          target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i + 3 : 0;
}

// The authority of an absolute-form target: from after "scheme://" to the path, query or fragment.
std::string_view authority_of(std::string_view target, std::size_t start) {
  const std::size_t end = target.find_first_of("/?#", start);
  return target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool valid_port(std::string_view digits) {
  for (const char c : digits) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The bytes a reg-name takes as they are (unreserved and sub-delims), by byte: every request's
// Host is checked, a table look-up a byte.
constexpr std::array<bool, 256> reg_name_bytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = is_unreserved(static_cast<char>(c)) || is_sub_delim(static_cast<char>(c));
  }
  return table;
}();

// How many bytes at the start of `value` a reg-name takes: up to the first that it cannot (the
// port's ':' in a valid Host), or the end.
std::size_t reg_name_length(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (reg_name_bytes[static_cast<unsigned char>(c)]) {
      ++i;
    } else if (c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) &&
               is_hex(value[i + 2])) {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool valid_host(std::string_view value) {
  if (value.empty()) return true;
  std::size_t host_end = 0;
  if (value[0] == '[') {
    host_end = value.find(']');
    if (host_end == std::string_view::npos || host_end == 1) return false;
    for (const char c : value.substr(1, host_end - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    ++host_end;
  } else {
    // One pass: the name ends where a byte it cannot take is; only a ':' may follow it.
    host_end = reg_name_length(value);
    if (host_end == 0) return false;
  }
  if (host_end == value.size()) return true;
  return value[host_end] == ':' && valid_port(value.substr(host_end + 1));
}

bool acceptable_target(boost::beast::http::verb method, std::string_view target) {
  using boost::beast::http::verb;
  if (target.empty()) return false;
  if (target[0] == '/') return true;
  if (target == "*") return method == verb::options;
  if (method == verb::connect) {
    const std::size_t colon = target.rfind(':');
    return colon != std::string_view::npos && colon > 0 && colon + 1 < target.size() &&
           valid_host(target);
  }
  const std::size_t start = scheme_and_slashes(target);
  if (start == 0) return false;
  const std::string_view authority = authority_of(target, start);
  // "user:password@" in a request target is never sent by a client in good faith, and would
  // otherwise reach the log.
  return authority.find('@') == std::string_view::npos && valid_host(authority);
}

std::string uri_safe_target(std::string_view target) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t start = scheme_and_slashes(target);
  if (start > 0) start += authority_of(target, start).size();
  std::string safe(target.substr(0, start));
  safe.reserve(target.size());
  for (const char c : target.substr(start)) {
    if (uri_takes(c)) {
      safe += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      safe += '%';
      safe += hex[byte >> 4];
      safe += hex[byte & 0xF];
    }
  }
  return safe;
}

}  // namespace engine
