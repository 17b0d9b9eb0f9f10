// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The engine's settings, one row each.
#include "engine/settings.h"

#include "engine/net/socket_address.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

namespace engine {
namespace {

using std::chrono::milliseconds;

// Longer texts are refused before their digits could overflow 64 bits.
constexpr std::size_t most_digits = 19;
// Nineteen nines, the largest value that `most_digits` digits can spell, and below the 64-bit
// maximum of about 1.8e19, so the sum in `read_setting` cannot wrap. The two constants must change
// together.
constexpr std::uint64_t most_readable = 9'999'999'999'999'999'999ULL;

// A duration counts in a signed type, so its ceiling is the largest positive count, not the full
// unsigned range.
template <typename value_type>
constexpr std::uint64_t largest_held() {
  if constexpr (std::is_same_v<value_type, milliseconds>) {
    return static_cast<std::uint64_t>(milliseconds::max().count());
  } else {
    return std::numeric_limits<value_type>::max();
  }
}

// Picks the branch at compile time, because `as_number` and `assign` have no overload for a
// string.
template <typename value_type>
constexpr bool is_number = !std::is_same_v<value_type, std::string>;

std::uint64_t as_number(unsigned value) { return value; }
std::uint64_t as_number(std::size_t value) { return value; }
std::uint64_t as_number(milliseconds value) { return static_cast<std::uint64_t>(value.count()); }

// These casts narrow without checking. The value must already fit: `read_setting` holds it to
// `row.highest`, and `sound` holds that to what the member can store.
void assign(unsigned& field, std::uint64_t value) { field = static_cast<unsigned>(value); }
void assign(std::size_t& field, std::uint64_t value) { field = static_cast<std::size_t>(value); }
void assign(milliseconds& field, std::uint64_t value) {
  field = milliseconds(static_cast<milliseconds::rep>(value));
}

// Bytes above 127 fail whether `char` is signed (below the blank) or unsigned (above '~'). Empty
// text fails too, which lets `sound` call `back()` after this test.
constexpr bool plain_ascii_line(std::string_view text) {
  for (const char c : text) {
    if (c < ' ' || c > '~' || c == '|' || c == '\\') return false;  // '|' would split a row
  }
  return !text.empty();
}

// What the compiler checks of every row: a range its member can hold and its digits can say,
// a fixed default inside it, a variable and a member of its own, and docs it can print.
constexpr bool sound_text_row(const setting& row) {
  // `settings_from_environment` calls `std::get` for a string member on the strength of this
  // check.
  return std::holds_alternative<std::string settings::*>(row.member) &&
         plain_ascii_line(row.text.in_words) && plain_ascii_line(row.text.example);
}

constexpr bool sound(const setting& row) {
  if (row.takes_text) {
    return row.variable.substr(0, 6) == "HELLO_" && sound_text_row(row) &&
           plain_ascii_line(row.description) && row.description.back() != '.';
  }
  // A string member yields 0 here only so that the visitor compiles for each alternative; the
  // return below refuses such a row by its type.
  const std::uint64_t largest =
      std::visit([](auto member) -> std::uint64_t {
        using value_type = std::remove_reference_t<decltype(std::declval<settings&>().*member)>;
        if constexpr (is_number<value_type>) {
          return largest_held<value_type>();
        } else {
          return 0;
        }
      }, row.member);
  // A computed default is not evaluated here: its example is checked against the range instead,
  // and it must come with a text.
  const setting_default& fallback = row.default_value;
  const bool default_inside =
      fallback.computed
          ? !fallback.text.empty() && row.lowest <= fallback.example &&
                fallback.example <= row.highest
          : row.lowest <= fallback.fixed && fallback.fixed <= row.highest;
  // The smaller limit wins. For milliseconds held in 64 bits that is the member's own, about
  // 9.22e18; for a 64-bit `std::size_t` it is `most_readable`, about 9.99e18.
  return row.variable.substr(0, 6) == "HELLO_" &&
         !std::holds_alternative<std::string settings::*>(row.member) &&
         row.lowest <= row.highest &&
         row.highest <= std::min(largest, most_readable) && default_inside &&
         plain_ascii_line(row.unit) && plain_ascii_line(row.description) &&
         row.description.back() != '.';
}

// Compares each pair once. Two rows sharing a member would let the later one overwrite what the
// earlier one set.
constexpr bool table_is_sound() {
  constexpr std::size_t rows = std::size(setting_table);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!sound(setting_table[i])) return false;
    for (std::size_t j = i + 1; j < rows; ++j) {
      if (setting_table[i].variable == setting_table[j].variable) return false;
      if (setting_table[i].member == setting_table[j].member) return false;
    }
  }
  return true;
}

static_assert(table_is_sound(),
              "a row of engine::setting_table has a bad range, default, name, member or text");

// Counts the CPUs this process may run on, not those of the machine, so an affinity mask lowers
// the result. A failed call gives 1, never 0.
unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

}  // namespace

// Only `std::invalid_argument` means a refused address; another exception passes through.
// `server::start` uses the same parser on the metrics address.
bool accepts_socket_address(std::string_view text) {
  try {
    net::parse_socket_address(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// With 8 usable CPUs this is 8, with 128 it is 64.
std::uint64_t one_thread_per_cpu() { return std::min(usable_cpus(), 64U); }

std::uint64_t value_of(const settings& values, const setting& row) {
  return std::visit([&](auto member) -> std::uint64_t {
    if constexpr (is_number<std::decay_t<decltype(values.*member)>>) {
      return as_number(values.*member);
    } else {
      throw std::logic_error(std::string(row.variable) + " takes text, not a number");
    }
  }, row.member);
}

// Stores the value as it comes, with no range check: text from the environment has to pass
// `read_setting` first.
void set_value(settings& values, const setting& row, std::uint64_t value) {
  std::visit([&](auto member) {
    if constexpr (is_number<std::decay_t<decltype(values.*member)>>) {
      assign(values.*member, value);
    } else {
      throw std::logic_error(std::string(row.variable) + " takes text, not a number");
    }
  }, row.member);
}

// Whole decimal numbers only: a stray sign, blank or suffix is a mistake worth reporting.
std::uint64_t read_setting(const setting& row, std::string_view text) {
  // "250" builds up as 2, 25, 250. After the first bad character the sum stops growing but the
  // text is still refused, so "12a" never counts as 12. Leading zeros pass, within the digit
  // limit.
  std::uint64_t value = 0;
  bool valid = !text.empty() && text.size() <= most_digits;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || value < row.lowest || value > row.highest) {
    throw std::invalid_argument(std::string(row.variable) + "=" + std::string(text) +
                                ": expected a whole number of " + std::string(row.unit) +
                                " from " + std::to_string(row.lowest) + " to " +
                                std::to_string(row.highest));
  }
  return value;
}

// `takes_text` is tested first, so `accepts` is not called for a number row. The text is returned
// as given, untrimmed.
std::string read_text_setting(const setting& row, std::string_view text) {
  if (!row.takes_text || !row.text.accepts(text)) {
    throw std::invalid_argument(std::string(row.variable) + "=" + std::string(text) +
                                ": expected " + std::string(row.text.in_words));
  }
  return std::string(text);
}

// Text members keep what value-initialization gives them; only number rows carry a default here.
settings default_settings() {
  settings values{};
  for (const setting& row : setting_table) {
    if (!row.takes_text) set_value(values, row, row.default_value.value());
  }
  return values;
}

settings settings_from_environment() {
  settings values = default_settings();
  for (const setting& row : setting_table) {
    // A variable that is set but empty is not treated as unset: a number row refuses it. The first
    // bad value throws, so no half-read settings are returned.
    const char* text = std::getenv(std::string(row.variable).c_str());
    if (text == nullptr) continue;
    if (row.takes_text) {
      values.*std::get<std::string settings::*>(row.member) = read_text_setting(row, text);
    } else {
      set_value(values, row, read_setting(row, text));
    }
  }
  return values;
}

// `SIZE_MAX` means no ceiling, since the server takes the minimum of this and the configured
// limit. Otherwise what is held and the reserve come off the soft limit: with 1024 allowed and 100
// kept, 924 remain. The comparison keeps the unsigned subtraction from wrapping, and the floor of
// 1 still admits a connection.
std::size_t connection_ceiling(std::size_t descriptors_held) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t kept = descriptors_held + descriptor_reserve;
  return soft > kept ? soft - kept : 1;
}

}  // namespace engine
