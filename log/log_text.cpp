#include "log_text.h"

#include <boost/locale/utf.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace actors::log {
namespace {

namespace utf = boost::locale::utf;

constexpr char32_t replacement_character = 0xFFFD;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// One comparison, no branch: below 0x20 wraps around to a large value.
bool is_plain_ascii(char32_t c) { return static_cast<std::uint32_t>(c) - 0x20u < 0x5Fu; }

void append_escaped(std::string& out, char32_t c) {
  constexpr char hex_digits[] = "0123456789abcdef";
  out += "\\x";
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

}  // namespace

void append_log_text(std::string& out, const std::wstring& text) {
  static_assert(sizeof(wchar_t) == 4, "wide text is expected to hold UTF-32 code points");
  // Most log text is plain ASCII: its plain run is measured eight units at a time (no branch
  // between them) and narrowed in loops without an exit (ones the compiler vectorizes); the
  // rest, if any, is appended unit by unit.
  const wchar_t* const units = text.data();
  const std::size_t count = text.size();
  constexpr std::size_t run = 8;
  std::size_t plain = 0;
  for (; plain + run <= count; plain += run) {
    bool all_plain = true;
    for (std::size_t k = 0; k < run; ++k) {
      all_plain &= is_plain_ascii(static_cast<char32_t>(units[plain + k]));
    }
    if (!all_plain) break;
  }
  while (plain < count && is_plain_ascii(static_cast<char32_t>(units[plain]))) ++plain;
  // Narrowed a chunk at a time on the stack and appended: growing `out` first would fill it with
  // zeros only to overwrite them.
  constexpr std::size_t chunk = 256;
  char narrowed[chunk];
  for (std::size_t done = 0; done < plain;) {
    const std::size_t length = std::min(chunk, plain - done);
    for (std::size_t i = 0; i < length; ++i) narrowed[i] = static_cast<char>(units[done + i]);
    out.append(narrowed, length);
    done += length;
  }
  if (plain == count) return;
  auto sink = std::back_inserter(out);
  for (auto at = text.begin() + static_cast<std::ptrdiff_t>(plain); at != text.end(); ++at) {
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
