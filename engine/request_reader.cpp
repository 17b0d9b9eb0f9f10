#include "request_reader.h"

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
  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return false;
  const std::string_view version = line.substr(last_space + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && is_digit(version[5]) &&
         version[6] == '.' && is_digit(version[7]);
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
    // Beast takes the request line as soon as it is whole: until then, it was the line that
    // ran over the limit.
    return request_line_done_ ? http::status::request_header_fields_too_large
                              : http::status::uri_too_long;
  }
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error == http::error::bad_version && names_other_version(bytes)) {
    return http::status::http_version_not_supported;
  }
  return http::status::bad_request;
}

// The framing rules of RFC 9112 that Beast's parser does not enforce on its own.
std::optional<request_reader::progress> request_reader::check_header() {
  const request_message& request = parser_->get();
  const auto hosts = request.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() == 11)) return reject(http::status::bad_request);
  const auto coding = request.find(http::field::transfer_encoding);
  if (coding != request.end()) {
    // A body whose end cannot be found reliably (chunked not last, or HTTP/1.0) is refused; a
    // coding besides chunked is one this server cannot decode.
    if (!parser_->chunked() || request.version() == 10) return reject(http::status::bad_request);
    if (!boost::beast::iequals(coding->value(), "chunked")) {
      return reject(http::status::not_implemented);
    }
  }
  const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  const auto expect = request.find(http::field::expect);
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored (RFC 9110 10.1.1).
  if (has_body && request.version() >= 11 && expect != request.end() &&
      boost::beast::iequals(expect->value(), "100-continue")) {
    return progress::expects_continue;
  }
  return std::nullopt;
}

request_reader::progress request_reader::parse(boost::beast::flat_buffer& input) {
  while (!parser_->is_done()) {
    if (input.size() == 0) return progress::need_more;
    boost::beast::error_code error;
    const std::size_t used = parser_->put(input.data(), error);
    if (error == http::error::need_more) {
      input.consume(used);
      if (used > 0) request_line_done_ = true;
      // Beast needs the whole header in one piece; it asks for more until it has it.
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
  return progress::complete;
}

}  // namespace engine
