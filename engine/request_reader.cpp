#include "request_reader.h"

#include "request_target.h"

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
// (RFC 9112 section 5.2), as is whitespace before the first field. `fields` starts at the first
// field line and holds the whole header.
bool folds_a_line(std::string_view fields) {
  if (!fields.empty() && (fields[0] == ' ' || fields[0] == '\t')) return true;
  return fields.find("\r\n ") != std::string_view::npos ||
         fields.find("\r\n\t") != std::string_view::npos;
}

}  // namespace

request_reader::request_reader(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {
  reset();
}

void request_reader::reset() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(max_header_bytes_));
  parser_->body_limit(static_cast<std::uint64_t>(max_body_bytes_));
  parser_->eager(true);
  header_checked_ = false;
  request_line_done_ = false;
  request_line_checked_ = false;
  fields_checked_ = false;
  rejection_ = http::status::bad_request;
}

request_reader::progress request_reader::reject(http::status status) {
  rejection_ = status;
  return progress::rejected;
}

http::status request_reader::status_for(const boost::beast::error_code& error,
                                        const boost::beast::flat_buffer& input) const {
  const std::string_view bytes(static_cast<const char*>(input.data().data()), input.size());
  if (error == http::error::header_limit) {
    // Beast takes the request line as soon as it is whole, but a header that arrived whole in
    // one read is refused before any of it is taken: then the line ran over the limit only if it
    // does not end within it.
    if (request_line_done_) return http::status::request_header_fields_too_large;
    const std::size_t line_end = bytes.find("\r\n");
    return line_end != std::string_view::npos && line_end + 2 <= max_header_bytes_
               ? http::status::request_header_fields_too_large
               : http::status::uri_too_long;
  }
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
  return std::nullopt;
}

// The checks Beast cannot make once it holds the bytes: empty lines before the request line are
// skipped (RFC 9112 section 2.2: a client may send a CRLF after a body); a request line has
// exactly two spaces; HTTP/1.x above 1.1 is read as 1.1 (RFC 9110 section 2.5); folded field
// lines are refused.
std::optional<request_reader::progress> request_reader::check_before_parsing(
    boost::beast::flat_buffer& input) {
  if (!request_line_checked_) {
    std::string_view bytes = text_of(input);
    std::size_t empty_lines = 0;
    while (bytes.substr(empty_lines, 2) == "\r\n") empty_lines += 2;
    input.consume(empty_lines);
    bytes = text_of(input);
    if (bytes.empty() || bytes == "\r") return progress::need_more;
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;  // Beast bounds the line's length
    const std::string_view line = bytes.substr(0, end);
    if (std::count(line.begin(), line.end(), ' ') != 2) return reject(http::status::bad_request);
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    if (version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] > '1' &&
        is_digit(version[7])) {
      static_cast<char*>(input.data().data())[end - 1] = '1';
    }
    request_line_checked_ = true;
  }
  if (!fields_checked_ && !parser_->is_header_done()) {
    std::string_view fields = text_of(input);
    if (!request_line_done_) fields.remove_prefix(std::min(fields.find("\r\n") + 2, fields.size()));
    const std::size_t end = fields.substr(0, 2) == "\r\n" ? 0 : fields.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    if (folds_a_line(fields.substr(0, end + 2))) return reject(http::status::bad_request);
    fields_checked_ = true;
  }
  return std::nullopt;
}

// A chunked body's size lines and trailer end in CRLF; Beast looks for CRLF only, so a client
// that ends them with a bare LF would be waited for until the body deadline. When Beast waits for
// such a line, the bytes it has hold no line feed but one after a CR.
bool request_reader::waits_on_a_bare_line_feed(const boost::beast::flat_buffer& input) const {
  if (!parser_->is_header_done() || !parser_->chunked()) return false;
  const std::string_view bytes = text_of(input);
  const std::size_t feed = bytes.find('\n');
  return feed != std::string_view::npos && (feed == 0 || bytes[feed - 1] != '\r');
}

request_reader::progress request_reader::parse(boost::beast::flat_buffer& input) {
  while (!parser_->is_done()) {
    if (const std::optional<progress> verdict = check_before_parsing(input)) return *verdict;
    if (input.size() == 0) return progress::need_more;
    boost::beast::error_code error;
    const std::size_t used = parser_->put(input.data(), error);
    if (error == http::error::need_more) {
      input.consume(used);
      if (used > 0) request_line_done_ = true;
      // Beast needs the whole header in one piece; it asks for more until it has it.
      if (used == 0) {
        if (waits_on_a_bare_line_feed(input)) return reject(http::status::bad_request);
        return progress::need_more;
      }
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
  return progress::complete;
}

}  // namespace engine
