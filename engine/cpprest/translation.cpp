#include "cpprest/translation.h"

#include "http1/http_date.h"
#include "cpprest/memory_body.h"
#include "http1/request_target.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace engine {
namespace {

namespace beast_http = boost::beast::http;
namespace http = web::http;

bool has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// tchar of RFC 9110 section 5.6.2, by byte.
constexpr std::array<bool, 256> token_bytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (unsigned c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!token_bytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A CR or LF would end the line early and start a field (or an answer) of the handler's making:
// response splitting. A NUL ends it for some clients. Eight bytes at a time, since most text has
// no byte below 0x0E at all (a tab has); where one has, byte by byte.
bool breaks_a_line(std::string_view text) {
  constexpr std::uint64_t each_byte = 0x0101010101010101;
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, text.data() + at, 8);
    if (((eight - 0x0E * each_byte) & ~eight & high_bits) != 0) break;
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// What in a reply's status line HTTP cannot carry, in words for the engine's warning; nothing
// when it is sound. A handler's status is a final one: the engine sends the only interim answer
// (100 Continue), and a 101 would leave the connection in a protocol the engine does not speak.
std::optional<std::string> fault_in_status_line(unsigned status, std::string_view reason) {
  if (status < 200 || status > 599) {
    return "its status " + std::to_string(status) + " is not a final status (200 to 599)";
  }
  if (breaks_a_line(reason)) return std::string("its reason phrase holds a CR, LF or NUL");
  return std::nullopt;
}

std::optional<std::string> fault_in_field(const std::string& name, std::string_view value) {
  if (!is_token(name)) return std::string("the name of one of its headers is not a token");
  if (breaks_a_line(value)) return "the value of its header " + name + " holds a CR, LF or NUL";
  return std::nullopt;
}

[[noreturn]] void refuse(const std::string& fault) {
  throw std::invalid_argument("the reply cannot be sent: " + fault);
}

// The answer is written as Beast's serializer wrote it: the status line, each field as
// "Name: value" in the order set, an empty line, the body; into one buffer, sent in one piece.
void append_status_line(std::string& wire, unsigned status, std::string_view reason) {
  wire += "HTTP/1.1 ";
  wire += std::to_string(status);
  wire += ' ';
  if (reason.empty()) {
    const boost::beast::string_view standard =
        beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    wire.append(standard.data(), standard.size());
  } else {
    wire += reason;
  }
  wire += "\r\n";
}

void append_field(std::string& wire, std::string_view name, std::string_view value) {
  wire += name;
  wire += ": ";
  wire += value;
  wire += "\r\n";
}

// The Date unless the reply set one, the connection's fate, and the end of the header.
void finish_header(std::string& wire, bool date_set, bool close, unsigned request_version) {
  if (!date_set) append_field(wire, "Date", http_date_now());
  if (close) {
    append_field(wire, "Connection", "close");
  } else if (request_version == 10) {
    append_field(wire, "Connection", "keep-alive");
  }
  wire += "\r\n";
}

}  // namespace

http::http_request to_library_request(request_message& message, const std::string& remote_address,
                                      std::unique_ptr<http::details::_http_server_context> context,
                                      const pplx::task<void>& closed,
                                      void (*on_body_freed)(std::size_t)) {
  http::http_request request = http::http_request::_create_request(std::move(context));
  request.set_method(std::string(message.method_string()));
  const boost::beast::string_view target = message.target();
  request.set_request_uri(web::uri(uri_safe_target({target.data(), target.size()})));
  const auto& impl = request._get_impl();
  impl->_set_http_version({static_cast<uint8_t>(message.version() / 10),
                           static_cast<uint8_t>(message.version() % 10)});
  impl->_set_remote_address(remote_address);
  http::http_headers& headers = request.headers();
  for (const auto& field : message) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  // The body is complete before the handler runs, so extract_string and the like never wait.
  std::vector<std::uint8_t>& body = message.body();
  const std::size_t size = body.size();
  impl->set_instream(concurrency::streams::istream(concurrency::streams::streambuf<std::uint8_t>(
      std::make_shared<memory_body>(std::move(body), closed, on_body_freed))));
  // What _complete does for a stream given from outside, without creating a task on the
  // library's global scheduler, which every thread would contend for.
  impl->_get_data_available().set(size);
  return request;
}

std::optional<std::string> body_in_memory(const http::http_response& reply) {
  const auto& stream = reply._get_impl()->instream();
  if (!stream) return std::string();
  auto buffer = stream.streambuf();
  // A seekable buffer that lends its bytes holds all of them; others (a producer/consumer
  // buffer, a file) may still be filling.
  std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (!buffer.can_seek() || !buffer.acquire(bytes, count)) return std::nullopt;
  std::string body(reinterpret_cast<const char*>(bytes), count);
  buffer.release(bytes, count);
  return body;
}

void append_answer(std::string& wire, const http::http_response& reply, std::string_view body,
                   bool head_request, bool close, unsigned request_version) {
  const unsigned status = reply.status_code();
  if (const std::optional<std::string> fault = fault_in_status_line(status, reply.reason_phrase())) {
    refuse(*fault);
  }
  const std::size_t start = wire.size();
  append_status_line(wire, status, reply.reason_phrase());
  const bool bodiless = has_no_body(status);
  const std::string length = std::to_string(body.size());
  bool length_set = false;
  bool date_set = false;
  for (const auto& [name, value] : reply.headers()) {
    // The engine frames the body itself: the length is what is really sent, never chunked.
    if (boost::beast::iequals(name, "Transfer-Encoding")) continue;
    if (boost::beast::iequals(name, "Content-Length")) {
      if (!bodiless) append_field(wire, "Content-Length", length);
      length_set = true;
      continue;
    }
    // The caller has taken a reply's "close" into `close`; a Connection of the engine's own
    // replaces the reply's.
    if (boost::beast::iequals(name, "Connection") &&
        (close || request_version == 10 || boost::beast::iequals(value, "close"))) {
      continue;
    }
    // What goes on the wire as the reply has it.
    if (const std::optional<std::string> fault = fault_in_field(name, value)) {
      wire.resize(start);
      refuse(*fault);
    }
    date_set = date_set || boost::beast::iequals(name, "Date");
    append_field(wire, name, value);
  }
  if (!length_set && !bodiless) append_field(wire, "Content-Length", length);
  finish_header(wire, date_set, close, request_version);
  if (!head_request && !bodiless) wire += body;
}

bool reply_asks_to_close(const http::http_response& reply) {
  std::string value;
  return reply.headers().match("Connection", value) && boost::beast::iequals(value, "close");
}

void append_error_answer(std::string& wire, beast_http::status status) {
  append_status_line(wire, static_cast<unsigned>(status), {});
  append_field(wire, "Content-Length", "0");
  finish_header(wire, false, true, 11);
}

}  // namespace engine
