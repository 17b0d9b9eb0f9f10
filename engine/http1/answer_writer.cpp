// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The answer writer's pieces.
#include "http1/answer_writer.h"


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

bool sound_field(std::string_view name, std::string_view value) {
  return is_token(name) && !breaks_a_line(value);
}

std::string fault_in_field(std::string_view name, std::string_view value) {
  if (is_token(name) && breaks_a_line(value)) {
    return "the value of its header " + std::string(name) + " holds a CR, LF or NUL";
  }
  return "the name of one of its headers is not a token";
}

void refuse(const std::string& fault) {
  throw std::invalid_argument("the reply cannot be sent: " + fault);
}

std::string_view standard_reason(unsigned status, std::string_view reason) {
  if (!reason.empty()) return reason;
  const boost::beast::string_view standard =
      beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  return std::string_view(standard.data(), standard.size());
}

// The status is a final one (check_status_line), so three digits.
char* put_status_line(char* out, unsigned status, std::string_view reason) {
  out = put(out, "HTTP/1.1 ");
  out[0] = static_cast<char>('0' + status / 100 % 10);
  out[1] = static_cast<char>('0' + status / 10 % 10);
  out[2] = static_cast<char>('0' + status % 10);
  out[3] = ' ';
  out = put(out + 4, reason);
  return put(out, "\r\n");
}

char* put_date(char* out, std::string_view date, bool date_set) {
  return date_set ? out : put_field(out, "Date", date);
}

char* put_end(char* out, bool close, unsigned request_version) {
  if (close) {
    out = put_field(out, "Connection", "close");
  } else if (request_version == 10) {
    out = put_field(out, "Connection", "keep-alive");
  }
  return put(out, "\r\n");
}

}  // namespace engine::answer_writing

namespace engine {

void kept_answer_head::append(std::string& wire, std::string_view date,
                              std::string_view body) const {
  using namespace answer_writing;
  const std::size_t start = wire.size();
  wire.resize(start + before_date_.size() + (date_set_ ? 0 : 4 + 2 + date.size() + 2) +
              after_date_.size() + (body_sent_ ? body.size() : 0));
  char* out = put(wire.data() + start, before_date_);
  out = put_date(out, date, date_set_);
  out = put(out, after_date_);
  if (body_sent_) put(out, body);
}

void append_error_answer(std::string& wire, boost::beast::http::status status) {
  using namespace answer_writing;
  const auto code = static_cast<unsigned>(status);
  const std::string_view reason = standard_reason(code, {});
  const std::string_view date = http_date_now();
  const std::size_t start = wire.size();
  wire.resize(start + status_line_size(reason) + finish_size(date));
  char* out = put_status_line(wire.data() + start, code, reason);
  out = put_field(out, "Content-Length", "0");
  out = put_finish(out, date, false, true, 11);
  wire.resize(static_cast<std::size_t>(out - wire.data()));
}

}  // namespace engine
