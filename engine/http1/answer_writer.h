// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Answers written as bytes for the socket, knowing nothing of the library. An answer is a status, a
// reason, fields, a body and whether the connection closes after it; cpprest/translation gives a
// handler's reply that shape. The bytes are those Beast's serializer wrote: the status line, each
// field as "Name: value" in the order given, an empty line, the body; one buffer, sent in one
// piece. Pure functions, thread-safe.
#pragma once

#include "http1/http_date.h"

// Boost 1.74's string_view, which Beast brings in, writes to streams it does not declare.
#include <ostream>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The head of the last answer that append_answer wrote with it: its status line and fields, and
// what follows its Date. An answer of the same parts (status, reason, fields in the same order,
// body length, close, the request's method and version) gets the same head, with the current Date,
// copied rather than checked and written field by field: most handlers answer with the same
// status and headers again and again. A head of more than 1 KiB is not kept. One per thread that
// writes answers (a worker has one); not thread-safe.
class kept_answer_head {
 public:
  template <class Fields>
  bool fits(const answer<Fields>& what, answered_request request) const;
  // Appends the kept head with `date` in its place, then `body` when the answer has one.
  void append(std::string& wire, std::string_view date, std::string_view body) const;
  // Keeps the head just written for `what`: `before_date` and `after_date` are its bytes around
  // the Date field (which is not there when a field set one).
  template <class Fields>
  void keep(const answer<Fields>& what, answered_request request, std::string_view before_date,
            bool date_set, std::string_view after_date);

 private:
  static constexpr std::size_t most_kept_bytes = 1024;

  template <class Fields>
  void keep_parts(const answer<Fields>& what, answered_request request,
                  std::string_view before_date, bool date_set, std::string_view after_date);

  bool known_ = false;
  unsigned status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t body_size_ = 0;
  bool close_ = false;
  answered_request request_;
  bool date_set_ = false;
  bool body_sent_ = false;
  std::string before_date_;
  std::string after_date_;
};

// As above; with `kept`, an answer that fits its head is written from it, and any other keeps
// its own there.
template <class Fields>
void append_answer(std::string& wire, const answer<Fields>& what, answered_request request,
                   kept_answer_head* kept);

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
// Whether HTTP can carry the field: a token for its name, no CR, LF or NUL in its value.
bool sound_field(std::string_view name, std::string_view value);
// What in an unsound field HTTP cannot carry, in words for the engine's warning.
std::string fault_in_field(std::string_view name, std::string_view value);
[[noreturn]] void refuse(const std::string& fault);
// The pieces of an answer, written at `out`, which has room for them; each returns the end of
// what it wrote. An answer is sized once and written in place: one capacity check an answer, not
// one a piece. `reason` is the one to send: the handler's, else the standard one.
std::string_view standard_reason(unsigned status, std::string_view reason);
constexpr std::size_t status_line_size(std::string_view reason) { return 13 + reason.size() + 2; }
char* put_status_line(char* out, unsigned status, std::string_view reason);
inline char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}
inline char* put_field(char* out, std::string_view name, std::string_view value) {
  out = put(out, name);
  std::memcpy(out, ": ", 2);
  out = put(out + 2, value);
  std::memcpy(out, "\r\n", 2);
  return out + 2;
}
// Room for what put_finish writes with a Date of `date`'s size, and for Content-Length.
constexpr std::size_t finish_size(std::string_view date) {
  return (14 + 2 + 20 + 2) + (4 + 2 + date.size() + 2) + (10 + 2 + 10 + 2) + 2;
}
// The Date unless a field set one.
char* put_date(char* out, std::string_view date, bool date_set);
// The connection's fate, and the end of the header.
char* put_end(char* out, bool close, unsigned request_version);
// Both.
inline char* put_finish(char* out, std::string_view date, bool date_set, bool close,
                        unsigned request_version) {
  return put_end(put_date(out, date, date_set), close, request_version);
}
// The decimal digits of `value`, written into `digits`.
inline std::string_view decimal(std::size_t value, char (&digits)[20]) {
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  return std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
}

}  // namespace answer_writing

template <class Fields>
void append_answer(std::string& wire, const answer<Fields>& what, answered_request request) {
  append_answer(wire, what, request, nullptr);
}

template <class Fields>
void append_answer(std::string& wire, const answer<Fields>& what, answered_request request,
                   kept_answer_head* kept) {
  using namespace answer_writing;
  if (kept != nullptr && kept->fits(what, request)) {
    return kept->append(wire, http_date_now(), what.body);
  }
  check_status_line(what.status, what.reason);
  const bool bodiless = has_no_body(what.status);
  const bool body_sent = !request.head && !bodiless;
  const std::string_view reason = standard_reason(what.status, what.reason);
  const std::string_view date = http_date_now();
  std::size_t most = status_line_size(reason) + finish_size(date) + (body_sent ? what.body.size() : 0);
  // A field's value may give way to the body's length, which has up to 20 digits: room for
  // that whatever the value, however many such fields the range holds.
  for (const auto& field : what.fields) {
    most += std::string_view(field.first).size() +
            std::max<std::size_t>(std::string_view(field.second).size(), 20) + 4;
  }
  const std::size_t start = wire.size();
  wire.resize(start + most);
  char* out = put_status_line(wire.data() + start, what.status, reason);
  char digits[20];
  const std::string_view length = decimal(what.body.size(), digits);
  bool length_set = false;
  bool date_set = false;
  for (const auto& field : what.fields) {
    const std::string_view name = field.first;
    const std::string_view value = field.second;
    if (iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Content-Length")) {
      if (!bodiless) out = put_field(out, "Content-Length", length);
      length_set = true;
      continue;
    }
    if (iequals(name, "Connection") &&
        (what.close || request.version == 10 || iequals(value, "close"))) {
      continue;
    }
    if (!sound_field(name, value)) {
      wire.resize(start);
      refuse(fault_in_field(name, value));
    }
    date_set = date_set || iequals(name, "Date");
    out = put_field(out, name, value);
  }
  if (!length_set && !bodiless) out = put_field(out, "Content-Length", length);
  char* const date_at = out;
  out = put_date(out, date, date_set);
  char* const after_date = out;
  out = put_end(out, what.close, request.version);
  if (kept != nullptr) {
    const char* const head = wire.data() + start;
    kept->keep(what, request,
               std::string_view(head, static_cast<std::size_t>(date_at - head)), date_set,
               std::string_view(after_date, static_cast<std::size_t>(out - after_date)));
  }
  if (body_sent) out = put(out, what.body);
  wire.resize(static_cast<std::size_t>(out - wire.data()));
}

template <class Fields>
bool kept_answer_head::fits(const answer<Fields>& what, answered_request request) const {
  if (!known_ || what.status != status_ || what.body.size() != body_size_ ||
      what.close != close_ || request.head != request_.head ||
      request.version != request_.version || what.reason != reason_) {
    return false;
  }
  std::size_t at = 0;
  for (const auto& field : what.fields) {
    if (at == fields_.size() || std::string_view(field.first) != fields_[at].first ||
        std::string_view(field.second) != fields_[at].second) {
      return false;
    }
    ++at;
  }
  return at == fields_.size();
}

template <class Fields>
void kept_answer_head::keep(const answer<Fields>& what, answered_request request,
                            std::string_view before_date, bool date_set,
                            std::string_view after_date) {
  known_ = false;
  // A large head is not kept: copying it for each answer that differs would cost more than
  // writing it saves.
  if (before_date.size() + after_date.size() > most_kept_bytes) return;
  // Keeping is a saving, never a reason to fail the answer: without memory, nothing is kept.
  try {
    keep_parts(what, request, before_date, date_set, after_date);
  } catch (const std::bad_alloc&) {
    return;
  }
  known_ = true;
}

template <class Fields>
void kept_answer_head::keep_parts(const answer<Fields>& what, answered_request request,
                                  std::string_view before_date, bool date_set,
                                  std::string_view after_date) {
  status_ = what.status;
  reason_.assign(what.reason.data(), what.reason.size());
  std::size_t at = 0;
  for (const auto& field : what.fields) {
    if (at == fields_.size()) fields_.emplace_back();
    const std::string_view name = field.first;
    const std::string_view value = field.second;
    fields_[at].first.assign(name.data(), name.size());
    fields_[at].second.assign(value.data(), value.size());
    ++at;
  }
  fields_.resize(at);
  body_size_ = what.body.size();
  close_ = what.close;
  request_ = request;
  date_set_ = date_set;
  body_sent_ = !request.head && !answer_writing::has_no_body(what.status);
  before_date_.assign(before_date.data(), before_date.size());
  after_date_.assign(after_date.data(), after_date.size());
}

}  // namespace engine
