// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The request reader.
#include "http1/request_reader.h"

#include "http1/request_target.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <string_view>

namespace engine {
namespace {

namespace http = boost::beast::http;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Beast refuses every version but 1.0 and 1.1 as a bad version. A request line that is well
// formed apart from that names a version this server does not speak (505); anything else is
// simply malformed (400).
bool names_other_version(std::string_view input) {
  const std::size_t end = input.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = input.substr(0, end);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && is_digit(version[5]) &&
         version[6] == '.' && is_digit(version[7]);
}

std::string_view text_of(const boost::beast::flat_buffer& input) {
  return {static_cast<const char*>(input.data().data()), input.size()};
}

// obs-fold: a field line that starts with a space or tab continues the one before. A front proxy
// may read such lines differently (a Transfer-Encoding hidden in a fold), so they are refused
// (RFC 9112 section 5.2), as is whitespace before the first field.
bool starts_a_fold(char c) { return c == ' ' || c == '\t'; }

// A chunk-size of zero: one or more "0" and no other hex digit after them.
bool is_last_chunk(std::string_view line) {
  const std::size_t digits = line.find_first_not_of('0');
  if (digits == 0) return false;
  if (digits == std::string_view::npos) return true;
  const char next = line[digits];
  return !is_digit(next) && !(next >= 'a' && next <= 'f') && !(next >= 'A' && next <= 'F');
}

}  // namespace

request_reader::request_reader(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {
  reset();
}

void request_reader::reset() {
  parser_.emplace();
  // The header's bound is kept by find_header_end; Beast's own applies to the request line and
  // to the fields apart when they come in separate reads, and stays as a backstop.
  parser_->header_limit(static_cast<std::uint32_t>(max_header_bytes_));
  parser_->body_limit(static_cast<std::uint64_t>(max_body_bytes_));
  parser_->eager(true);
  parser_->on_chunk_header(count_chunks_);
  header_checked_ = false;
  request_line_done_ = false;
  request_line_checked_ = false;
  header_taken_ = 0;
  header_size_.reset();
  header_searched_ = 0;
  chunk_data_announced_ = 0;
  trailer_searched_ = 0;
  rejection_ = http::status::bad_request;
}

std::size_t request_reader::most_body_bytes() const {
  const boost::optional<std::uint64_t> length = parser_->content_length();
  return length ? static_cast<std::size_t>(*length) : max_body_bytes_;
}

request_reader::progress request_reader::reject(http::status status) {
  rejection_ = status;
  return progress::rejected;
}

// `bytes` are the header's, from where Beast stopped taking them.
http::status request_reader::oversized_header_status(std::string_view bytes) const {
  if (request_line_done_) return http::status::request_header_fields_too_large;
  const std::size_t line_end = bytes.substr(0, max_header_bytes_).find("\r\n");
  return line_end != std::string_view::npos && line_end + 2 <= max_header_bytes_
             ? http::status::request_header_fields_too_large
             : http::status::uri_too_long;
}

http::status request_reader::status_for(const boost::beast::error_code& error,
                                        const boost::beast::flat_buffer& input) const {
  const std::string_view bytes(static_cast<const char*>(input.data().data()), input.size());
  if (error == http::error::header_limit) return oversized_header_status(bytes);
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error == http::error::bad_version && names_other_version(bytes)) {
    return http::status::http_version_not_supported;
  }
  return http::status::bad_request;
}

namespace {

// What the framing checks need from the fields, gathered in one pass: Beast's lookups by name
// each walk its index of fields.
struct framing_fields {
  std::size_t hosts = 0;
  boost::beast::string_view host;
  std::size_t lengths = 0;
  boost::beast::string_view length;
  std::optional<boost::beast::string_view> coding;  // the first Transfer-Encoding
  std::optional<boost::beast::string_view> expect;  // the first Expect
};

framing_fields framing_fields_of(const request_message& request) {
  framing_fields found;
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::host:
        if (found.hosts++ == 0) found.host = field.value();
        break;
      case http::field::content_length:
        if (found.lengths++ == 0) found.length = field.value();
        break;
      case http::field::transfer_encoding:
        if (!found.coding) found.coding = field.value();
        break;
      case http::field::expect:
        if (!found.expect) found.expect = field.value();
        break;
      default:
        break;
    }
  }
  return found;
}

}  // namespace

// The framing rules of RFC 9112 that Beast's parser does not enforce on its own.
std::optional<request_reader::progress> request_reader::check_header() {
  const request_message& request = parser_->get();
  const framing_fields fields = framing_fields_of(request);
  if (parser_->chunked()) {
    header_fields_.clear();
    for (const auto& field : request) header_fields_.push_back(&field);
  }
  if (fields.hosts > 1 || (fields.hosts == 0 && request.version() == 11)) {
    return reject(http::status::bad_request);
  }
  if (!valid_host({fields.host.data(), fields.host.size()})) {
    return reject(http::status::bad_request);
  }
  const boost::beast::string_view target = request.target();
  if (!acceptable_target(request.method(), {target.data(), target.size()})) {
    return reject(http::status::bad_request);
  }
  // Two lengths, even equal ones, or a list: a proxy in front may have framed the body by
  // another one, so the safe reading is none (RFC 9110 section 8.6 allows refusing).
  if (fields.lengths > 1 ||
      (fields.lengths == 1 && fields.length.find(',') != boost::beast::string_view::npos)) {
    return reject(http::status::bad_request);
  }
  if (fields.coding) {
    // A body whose end cannot be found reliably (chunked not last, or HTTP/1.0) is refused; a
    // coding besides chunked is one this server cannot decode.
    if (!parser_->chunked() || request.version() == 10) return reject(http::status::bad_request);
    if (!boost::beast::iequals(*fields.coding, "chunked")) {
      return reject(http::status::not_implemented);
    }
  }
  const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored (RFC 9110 10.1.1).
  if (has_body && request.version() >= 11 && fields.expect &&
      boost::beast::iequals(*fields.expect, "100-continue")) {
    return progress::expects_continue;
  }
  if (has_body) return progress::body_follows;
  return std::nullopt;
}

// The checks Beast cannot make once it holds the bytes: empty lines before the request line are
// skipped (RFC 9112 section 2.2: a client may send a CRLF after a body); the header's size and
// folded lines; a request line has exactly two spaces; HTTP/1.x above 1.1 is read as 1.1 (RFC
// 9110 section 2.5).
std::optional<request_reader::progress> request_reader::check_before_parsing(
    boost::beast::flat_buffer& input) {
  if (!request_line_checked_) {
    std::string_view bytes = text_of(input);
    std::size_t empty_lines = 0;
    while (bytes.substr(empty_lines, 2) == "\r\n") empty_lines += 2;
    input.consume(empty_lines);
    bytes = text_of(input);
    if (bytes.empty() || bytes == "\r") return progress::need_more;
  }
  if (!header_size_) {
    if (const std::optional<progress> verdict = find_header_end(text_of(input))) return verdict;
  }
  if (!request_line_checked_) {
    const std::string_view bytes = text_of(input);
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;  // within the header's bound
    const std::string_view line = bytes.substr(0, end);
    if (std::count(line.begin(), line.end(), ' ') != 2) return reject(http::status::bad_request);
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    if (version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] > '1' &&
        is_digit(version[7])) {
      static_cast<char*>(input.data().data())[end - 1] = '1';
    }
    request_line_checked_ = true;
  }
  return std::nullopt;
}

// The header ends at its first empty line, and takes at most max_header_bytes_ in all, however
// it arrives. (Beast bounds the request line and the fields apart once the line has come in an
// earlier read, and so let a header grow by the line's length.) On the way, folded lines are
// refused. `bytes` are the header's from where Beast stopped taking them; each line end is
// looked at once, whatever the reads.
std::optional<request_reader::progress> request_reader::find_header_end(std::string_view bytes) {
  const std::size_t room = max_header_bytes_ - header_taken_;
  const std::string_view window = bytes.substr(0, room);
  if (header_taken_ > 0 && !window.empty()) {
    // Beast took whole lines: this one follows the last line end it took.
    if (starts_a_fold(window[0])) return reject(http::status::bad_request);
    if (window.substr(0, 2) == "\r\n") {
      header_size_ = header_taken_ + 2;
      return std::nullopt;
    }
  }
  std::size_t at = window.find('\r', std::max(header_searched_, header_taken_) - header_taken_);
  // A CR is decided on with the three bytes after it: the empty line, a fold, or neither.
  for (; at != std::string_view::npos && at + 4 <= window.size(); at = window.find('\r', at + 1)) {
    if (window[at + 1] != '\n') continue;  // a CR alone, which Beast refuses
    if (window[at + 2] == '\r' && window[at + 3] == '\n') {
      header_size_ = header_taken_ + at + 4;
      return std::nullopt;
    }
    if (starts_a_fold(window[at + 2])) return reject(http::status::bad_request);
  }
  header_searched_ = header_taken_ + (at == std::string_view::npos ? window.size() : at);
  if (window.size() == room) return reject(oversized_header_status(bytes));
  return std::nullopt;
}

// Beast takes a chunk's data as it arrives, but a chunk-size line and the trailer section only
// once they are whole; until then it takes nothing, and looks for their end again at each call.
// So it is handed at most the chunk's data, the line, or the section it is at, and a line or
// section only once its end has been found within its bound: every one is checked here first.
// `allowed` is how many of `bytes` Beast may have.
std::optional<request_reader::progress> request_reader::bound_chunked_body(std::string_view bytes,
                                                                           std::size_t& allowed) {
  const std::uint64_t held = parser_->get().body().size();
  if (held < chunk_data_announced_) {
    allowed = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), chunk_data_announced_ - held));
    return std::nullopt;
  }
  // After a chunk's data comes the CRLF that ends it, then the next chunk-size line.
  const std::size_t line_start = chunk_data_announced_ > 0 ? 2 : 0;
  if (bytes.size() <= line_start) return std::nullopt;
  const std::string_view window = bytes.substr(line_start, max_chunk_line_bytes + 2);
  const std::size_t feed = window.find('\n');
  if (feed == std::string_view::npos) {
    if (window.size() == max_chunk_line_bytes + 2) return reject(http::status::bad_request);
    return std::nullopt;
  }
  // Beast looks for CRLF only: a line ended by a bare LF would be waited for until the deadline.
  if (feed == 0 || window[feed - 1] != '\r') return reject(http::status::bad_request);
  const std::size_t line_end = line_start + feed + 1;
  if (!is_last_chunk(window.substr(0, feed - 1))) {
    allowed = line_end;
    return std::nullopt;
  }
  return bound_trailer(bytes, line_end, allowed);
}

// The trailer section, after the last chunk's line: fields with their CRLFs, then an empty line
// (alone in "0\r\n\r\n"). It takes at most max_header_bytes_, as the header does. `start` is
// where it begins in `bytes`; what was searched at earlier calls is not searched again.
std::optional<request_reader::progress> request_reader::bound_trailer(std::string_view bytes,
                                                                      std::size_t start,
                                                                      std::size_t& allowed) {
  // From the last-chunk line's CRLF, so that an empty section is found as "\r\n\r\n" too.
  const std::string_view section = bytes.substr(start - 2, max_header_bytes_ + 2);
  const std::size_t found =
      section.find("\r\n\r\n", trailer_searched_ > 3 ? trailer_searched_ - 3 : 0);
  const std::size_t end = found == std::string_view::npos ? section.size() : found + 4;
  for (std::size_t feed = section.find('\n', std::max<std::size_t>(trailer_searched_, 2));
       feed < end; feed = section.find('\n', feed + 1)) {
    if (section[feed - 1] != '\r') return reject(http::status::bad_request);
  }
  if (found != std::string_view::npos) {
    allowed = start - 2 + end;
    return std::nullopt;
  }
  trailer_searched_ = section.size();
  if (section.size() == max_header_bytes_ + 2) {
    return reject(http::status::request_header_fields_too_large);
  }
  return std::nullopt;
}

request_reader::progress request_reader::parse(boost::beast::flat_buffer& input) {
  while (!parser_->is_done()) {
    if (const std::optional<progress> verdict = check_before_parsing(input)) return *verdict;
    if (input.size() == 0) return progress::need_more;
    const std::string_view bytes = text_of(input);
    std::size_t allowed = bytes.size();
    if (!parser_->is_header_done()) {
      // Beast would go on into the body in the same call: it stops at the header's end, so that
      // the header is checked before the body is read, and the body is bounded from its start.
      if (header_size_) allowed = *header_size_ - header_taken_;
    } else if (parser_->chunked()) {
      if (const std::optional<progress> verdict = bound_chunked_body(bytes, allowed)) {
        return *verdict;
      }
    }
    boost::beast::error_code error;
    const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), allowed), error);
    if (error == http::error::need_more) {
      input.consume(used);
      if (!parser_->is_header_done() && used > 0) {
        header_taken_ += used;
        request_line_done_ = true;
      }
      if (used == 0) return progress::need_more;
      continue;
    }
    if (error) return reject(status_for(error, input));
    input.consume(used);
    if (parser_->is_header_done() && !header_checked_) {
      header_checked_ = true;
      if (const std::optional<progress> verdict = check_header()) {
        if (*verdict == progress::rejected || !parser_->is_done()) return *verdict;
      }
    }
  }
  if (parser_->chunked()) drop_trailer_fields();
  return progress::complete;
}

// Beast adds a chunked body's trailer fields to the header's, beside any of the same name. A
// trailer field may not be merged into the header (RFC 9110 section 6.5.1): a Host there would
// reach the handler past every check above. The library's request has no place for trailers, so
// they go: every field that was not in the header when it was checked.
void request_reader::drop_trailer_fields() {
  request_message& request = parser_->get();
  for (auto field = request.begin(); field != request.end();) {
    const bool in_header =
        std::find(header_fields_.begin(), header_fields_.end(), &*field) != header_fields_.end();
    field = in_header ? std::next(field) : request.erase(field);
  }
}

}  // namespace engine
