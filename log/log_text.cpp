#include "log_text.h"

#include <boost/locale/utf.hpp>

#include <iterator>

namespace actors::log {
namespace {

namespace utf = boost::locale::utf;

constexpr char32_t replacement_character = 0xFFFD;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, char32_t c) {
  constexpr char hex_digits[] = "0123456789abcdef";
  out += "\\x";
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

}  // namespace

void append_log_text(std::string& out, const std::wstring& text) {
  static_assert(sizeof(wchar_t) == 4, "wide text is expected to hold UTF-32 code points");
  auto sink = std::back_inserter(out);
  for (const wchar_t unit : text) {
    const auto c = static_cast<char32_t>(unit);
    if (is_control(c)) {
      append_escaped(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);  // most log text is ASCII
    } else {
      sink = utf::utf_traits<char>::encode(
          utf::is_valid_codepoint(c) ? c : replacement_character, sink);
    }
  }
}

}  // namespace actors::log
