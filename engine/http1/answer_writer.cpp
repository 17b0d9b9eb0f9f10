// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The answer writer's pieces.
#include "http1/answer_writer.h"

#include "http1/http_date.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace engine::answer_writing {
namespace {

namespace beast_http = boost::beast::http;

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

}  // namespace

// A handler's status is a final one: the engine sends the only interim answer (100 Continue), and
// a 101 would leave the connection in a protocol the engine does not speak.
void check_status_line(unsigned status, std::string_view reason) {
  if (status < 200 || status > 599) {
    refuse("its status " + std::to_string(status) + " is not a final status (200 to 599)");
  }
  if (breaks_a_line(reason)) refuse("its reason phrase holds a CR, LF or NUL");
}

std::optional<std::string> fault_in_field(std::string_view name, std::string_view value) {
  if (!is_token(name)) return std::string("the name of one of its headers is not a token");
  if (breaks_a_line(value)) {
    return "the value of its header " + std::string(name) + " holds a CR, LF or NUL";
  }
  return std::nullopt;
}

void refuse(const std::string& fault) {
  throw std::invalid_argument("the reply cannot be sent: " + fault);
}

// The status is a final one (check_status_line), so three digits; the line is grown once.
void append_status_line(std::string& wire, unsigned status, std::string_view reason) {
  if (reason.empty()) {
    const boost::beast::string_view standard =
        beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    reason = std::string_view(standard.data(), standard.size());
  }
  const std::size_t at = wire.size();
  wire.resize(at + 13 + reason.size() + 2);
  char* out = wire.data() + at;
  std::memcpy(out, "HTTP/1.1 ", 9);
  out[9] = static_cast<char>('0' + status / 100 % 10);
  out[10] = static_cast<char>('0' + status / 10 % 10);
  out[11] = static_cast<char>('0' + status % 10);
  out[12] = ' ';
  std::memcpy(out + 13, reason.data(), reason.size());
  std::memcpy(out + 13 + reason.size(), "\r\n", 2);
}

void finish_header(std::string& wire, bool date_set, bool close, unsigned request_version) {
  if (!date_set) append_field(wire, "Date", http_date_now());
  if (close) {
    append_field(wire, "Connection", "close");
  } else if (request_version == 10) {
    append_field(wire, "Connection", "keep-alive");
  }
  wire += "\r\n";
}

}  // namespace engine::answer_writing

namespace engine {

void append_error_answer(std::string& wire, boost::beast::http::status status) {
  answer_writing::append_status_line(wire, static_cast<unsigned>(status), {});
  answer_writing::append_field(wire, "Content-Length", "0");
  answer_writing::finish_header(wire, false, true, 11);
}

}  // namespace engine
