// Reads one HTTP/1.1 request at a time out of the bytes a connection received, with Boost.Beast's
// parser at its default strictness plus the framing checks that RFC 9112 asks of a server and
// Beast leaves to it. It does no I/O, so it can be fed bytes from a socket or from a fuzzer.
// One reader per connection; not thread-safe.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace engine {

using request_message = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

class request_reader {
 public:
  enum class progress {
    need_more,          // the request is not complete: read more bytes and call `parse` again
    expects_continue,   // the header asks for "100 Continue" before the client sends its body
    complete,           // `message()` holds the whole request, body included
    rejected,           // the bytes break the protocol or a limit: answer `rejection()` and close
  };

  request_reader(std::size_t max_header_bytes, std::size_t max_body_bytes);

  // Starts on the next request; bytes already in the input are its first bytes.
  void reset();

  // Parses what `input` holds, removing the bytes that were used; bytes after the request stay
  // for the next one (pipelining).
  progress parse(boost::beast::flat_buffer& input);

  // Whether the whole request line and headers have arrived.
  bool header_done() const { return parser_->is_header_done(); }
  boost::beast::http::status rejection() const { return rejection_; }

  // The complete request. Valid after `parse` returned `complete`, until `reset`.
  request_message& message() { return parser_->get(); }

 private:
  progress reject(boost::beast::http::status status);
  std::optional<progress> check_before_parsing(boost::beast::flat_buffer& input);
  std::optional<progress> check_header();
  bool waits_on_a_bare_line_feed(const boost::beast::flat_buffer& input) const;
  boost::beast::http::status status_for(const boost::beast::error_code& error,
                                        const boost::beast::flat_buffer& input) const;

  std::size_t max_header_bytes_;
  std::size_t max_body_bytes_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::vector_body<std::uint8_t>>>
      parser_;
  bool header_checked_ = false;
  bool request_line_done_ = false;
  bool request_line_checked_ = false;
  bool fields_checked_ = false;
  boost::beast::http::status rejection_ = boost::beast::http::status::bad_request;
};

}  // namespace engine
