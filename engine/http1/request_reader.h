// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Reads one HTTP/1.1 request at a time out of the bytes a connection received, with Boost.Beast's
// parser at its default strictness plus the framing checks that RFC 9112 asks of a server and
// Beast leaves to it. It does no I/O, so it can be fed bytes from a socket or from a fuzzer.
//
// Its bounds: the request line and header fields, with their CRLFs and the empty line that ends
// them, take at most `max_header_bytes` (414 when the request line alone does not fit, else 431);
// so does a chunked body's trailer section (431); a chunk-size line, extensions included, takes
// at most `max_chunk_line_bytes` before its CRLF (400); the body at most `max_body_bytes` (413).
// Each byte is looked at a bounded number of times, however the bytes are cut into reads.
// A chunked body's trailer fields are read and dropped: the complete message holds the header's.
// One reader per connection; not thread-safe.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace engine {

using request_message = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

class request_reader {
 public:
  static constexpr std::size_t max_chunk_line_bytes = 4096;

  enum class progress {
    need_more,          // the request is not complete: read more bytes and call `parse` again
    body_follows,       // the header is complete and a body follows: call `parse` for the body
    expects_continue,   // as body_follows, and the header asks for "100 Continue" first
    complete,           // `message()` holds the whole request, body included
    rejected,           // the bytes break the protocol or a limit: answer `rejection()` and close
  };

  request_reader(std::size_t max_header_bytes, std::size_t max_body_bytes);
  // Beast's parser keeps a reference to the reader's chunk callback.
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;

  // Starts on the next request; bytes already in the input are its first bytes.
  void reset();

  // Parses what `input` holds, removing the bytes that were used; bytes after the request stay
  // for the next one (pipelining).
  progress parse(boost::beast::flat_buffer& input);

  // Whether the whole request line and headers have arrived.
  bool header_done() const { return parser_->is_header_done(); }
  // Once the header is done: the most bytes the body may take, its Content-Length or, when it is
  // chunked, the body limit.
  std::size_t most_body_bytes() const;
  boost::beast::http::status rejection() const { return rejection_; }

  // The complete request. Valid after `parse` returned `complete`, until `reset`.
  request_message& message() { return parser_->get(); }

 private:
  struct chunk_counter {
    request_reader* reader;
    void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) {
      reader->chunk_data_announced_ += size;
    }
  };

  progress reject(boost::beast::http::status status);
  std::optional<progress> check_before_parsing(boost::beast::flat_buffer& input);
  std::optional<progress> find_header_end(std::string_view bytes);
  std::optional<progress> bound_chunked_body(std::string_view bytes, std::size_t& allowed);
  std::optional<progress> bound_trailer(std::string_view bytes, std::size_t start,
                                        std::size_t& allowed);
  std::optional<progress> check_header();
  void drop_trailer_fields();
  boost::beast::http::status oversized_header_status(std::string_view bytes) const;
  boost::beast::http::status status_for(const boost::beast::error_code& error,
                                        const boost::beast::flat_buffer& input) const;

  std::size_t max_header_bytes_;
  std::size_t max_body_bytes_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::vector_body<std::uint8_t>>>
      parser_;
  chunk_counter count_chunks_{this};
  bool header_checked_ = false;
  // A chunked request's header fields as checked, to tell the trailer's from them.
  std::vector<const void*> header_fields_;
  bool request_line_done_ = false;
  bool request_line_checked_ = false;
  // Header bytes Beast has taken out of the input before the header was whole: the request line
  // and whole field lines, when they came in earlier reads.
  std::size_t header_taken_ = 0;
  // The header's length once its end has arrived; until then, where from its start the search
  // for that end goes on.
  std::optional<std::size_t> header_size_;
  std::size_t header_searched_ = 0;
  // The sum of the chunk sizes that Beast has read, against the body it holds: while the body is
  // shorter, Beast is within a chunk's data, else at the line that comes next.
  std::uint64_t chunk_data_announced_ = 0;
  // How much of the trailer section (from its last-chunk line's CRLF) has been looked at.
  std::size_t trailer_searched_ = 0;
  boost::beast::http::status rejection_ = boost::beast::http::status::bad_request;
};

}  // namespace engine
