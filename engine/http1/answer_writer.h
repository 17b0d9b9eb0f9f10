// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Answers written as bytes for the socket, knowing nothing of the library. An answer is a status, a
// reason, fields, a body and whether the connection closes after it; cpprest/translation gives a
// handler's reply that shape. The bytes are those Beast's serializer wrote: the status line, each
// field as "Name: value" in the order given, an empty line, the body; one buffer, sent in one
// piece. Pure functions, thread-safe.
#pragma once

// Boost 1.74's string_view, which Beast brings in, writes to streams it does not declare.
#include <ostream>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// An answer to write. `Fields` is a range of pairs whose `first` (name) and `second` (value)
// convert to std::string_view, in the order they go out (cpprestsdk's http_headers is one).
template <class Fields>
struct answer {
  unsigned status;
  std::string_view reason;  // the standard one when empty
  const Fields& fields;
  std::string_view body;
  bool close;  // ends with "Connection: close"; set it when a field asks to close
};

// What of the request an answer depends on.
struct answered_request {
  bool head = false;     // a HEAD request: no body bytes
  unsigned version = 11;  // 10 for HTTP/1.0, which is told "keep-alive" when the connection stays
};

// Appends to `wire` the bytes of `what`: its status, reason and fields as given, then the Date
// (unless a field is one); the body's real length as Content-Length in place of any the fields
// have, and no Transfer-Encoding (the engine frames the body itself); no body bytes for HEAD, nor
// for 1xx, 204 and 304; "Connection: close" when `what.close` is set, or "keep-alive" to an
// HTTP/1.0 client, in place of the fields' own Connection. Throws std::invalid_argument, leaving
// `wire` as it was and saying why in its message, for an answer that cannot go on the wire as it
// is: a status outside 200-599 (the engine sends the interim answers itself), a reason phrase
// with a CR, LF or NUL, or a field with a name that is not a token or a value with a CR, LF or
// NUL (each would let the handler's text end a line: response splitting).
template <class Fields>
void append_answer(std::string& wire, const answer<Fields>& what, answered_request request);

// Appends to `wire` a bodiless answer of the engine's own (400, 413, 505 and the like), which
// always closes the connection. It carries nothing of the request it answers.
void append_error_answer(std::string& wire, boost::beast::http::status status);

// The pieces append_answer is made of; not for other callers.
namespace answer_writing {

inline bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}
inline bool has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}
// Throws as append_answer says when the status line cannot go on the wire.
void check_status_line(unsigned status, std::string_view reason);
// What in a field HTTP cannot carry, in words for the engine's warning; nothing when sound.
std::optional<std::string> fault_in_field(std::string_view name, std::string_view value);
[[noreturn]] void refuse(const std::string& fault);
void append_status_line(std::string& wire, unsigned status, std::string_view reason);
// The line grown once and filled in place: one capacity check a field instead of four appends.
inline void append_field(std::string& wire, std::string_view name, std::string_view value) {
  const std::size_t at = wire.size();
  wire.resize(at + name.size() + value.size() + 4);
  char* out = wire.data() + at;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  std::memcpy(out, ": ", 2);
  std::memcpy(out + 2, value.data(), value.size());
  std::memcpy(out + 2 + value.size(), "\r\n", 2);
}
// The decimal digits of `value`, written into `digits`.
inline std::string_view decimal(std::size_t value, char (&digits)[20]) {
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  return std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
}
// The Date unless a field set one, the connection's fate, and the end of the header.
void finish_header(std::string& wire, bool date_set, bool close, unsigned request_version);

}  // namespace answer_writing

template <class Fields>
void append_answer(std::string& wire, const answer<Fields>& what, answered_request request) {
  using namespace answer_writing;
  check_status_line(what.status, what.reason);
  const std::size_t start = wire.size();
  append_status_line(wire, what.status, what.reason);
  const bool bodiless = has_no_body(what.status);
  char digits[20];
  const std::string_view length = decimal(what.body.size(), digits);
  bool length_set = false;
  bool date_set = false;
  for (const auto& field : what.fields) {
    const std::string_view name = field.first;
    const std::string_view value = field.second;
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Content-Length")) {
      if (!bodiless) append_field(wire, "Content-Length", length);
      length_set = true;
      continue;
    }
    if (iequals(name, "Connection") &&
        (what.close || request.version == 10 || iequals(value, "close"))) {
      continue;
    }
    if (const std::optional<std::string> fault = fault_in_field(name, value)) {
      wire.resize(start);
      refuse(*fault);
    }
    date_set = date_set || iequals(name, "Date");
    append_field(wire, name, value);
  }
  if (!length_set && !bodiless) append_field(wire, "Content-Length", length);
  finish_header(wire, date_set, what.close, request.version);
  if (!request.head && !bodiless) wire += what.body;
}

}  // namespace engine
