#include "log_text.h"

#include <boost/locale/utf.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace actors::log {
namespace {

namespace utf = boost::locale::utf;

constexpr char32_t replacement_character = 0xFFFD;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_plain_ascii(char32_t c) { return c >= 0x20 && c < 0x7F; }

void append_escaped(std::string& out, char32_t c) {
  constexpr char hex_digits[] = "0123456789abcdef";
  out += "\\x";
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

}  // namespace

void append_log_text(std::string& out, const std::wstring& text) {
  static_assert(sizeof(wchar_t) == 4, "wide text is expected to hold UTF-32 code points");
  // Most log text is plain ASCII: a run of it is narrowed in one pass, not appended unit by unit.
  const auto plain_end = std::find_if_not(text.begin(), text.end(), [](wchar_t unit) {
    return is_plain_ascii(static_cast<char32_t>(unit));
  });
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(plain_end - text.begin()));
  std::transform(text.begin(), plain_end, out.begin() + static_cast<std::ptrdiff_t>(start),
                 [](wchar_t unit) { return static_cast<char>(unit); });
  auto sink = std::back_inserter(out);
  for (auto at = plain_end; at != text.end(); ++at) {
    const auto c = static_cast<char32_t>(*at);
    if (is_control(c)) {
      append_escaped(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      sink = utf::utf_traits<char>::encode(
          utf::is_valid_codepoint(c) ? c : replacement_character, sink);
    }
  }
}

}  // namespace actors::log
