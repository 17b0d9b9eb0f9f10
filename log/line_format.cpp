#include "line_format.h"

#include "log_text.h"

#include <cstring>
#include <ctime>
#include <string_view>

namespace actors::log {
namespace {

// A level's name, and the syslog priority that journald reads from the start of a line.
struct level_label {
  const char* name;
  const char* journal_priority;
};

level_label label_of(log_level level) {
  switch (level) {
    case log_level::info: return {"info", "<6>"};
    case log_level::warning: return {"warning", "<4>"};
    case log_level::error: return {"error", "<3>"};
  }
  return {"info", "<6>"};
}

// "YYYY-MM-DDTHH:MM:SS" of the last second this thread formatted: most lines fall in the same
// second as the line before, and breaking a time down into its fields is the slow part.
struct second_prefix {
  std::time_t second = -1;
  char text[24] = {};
  std::size_t length = 0;
};

std::string_view prefix_of(std::time_t second) {
  thread_local second_prefix cached;
  if (cached.second != second) {
    std::tm fields{};
    gmtime_r(&second, &fields);
    cached.length = std::strftime(cached.text, sizeof cached.text, "%Y-%m-%dT%H:%M:%S", &fields);
    cached.second = second;
  }
  return std::string_view(cached.text, cached.length);
}

}  // namespace

void append_line(std::string& line, std::chrono::system_clock::time_point time, log_level level,
                 const std::wstring& text, line_style style) {
  if (style == line_style::journal) {
    line += label_of(level).journal_priority;
    line += label_of(level).name;
    line += ' ';
    append_log_text(line, text);
    line += '\n';
    return;
  }
  using std::chrono::duration_cast;
  const auto since_epoch = duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = static_cast<unsigned>((since_epoch - seconds).count());
  // ".uuuuuuZ ", by hand: this runs once per request, and snprintf costs a thousand instructions.
  char fraction[] = ".000000Z ";
  for (int digit = 6; digit >= 1; --digit, micros /= 10) {
    fraction[digit] = static_cast<char>('0' + micros % 10);
  }

  // The time and the level are put together on the stack and appended at once: growing the line
  // first would fill it with zeros only to overwrite them.
  const std::string_view prefix = prefix_of(static_cast<std::time_t>(seconds.count()));
  const std::string_view name = label_of(level).name;
  constexpr std::size_t fraction_length = sizeof fraction - 1;
  char head[sizeof second_prefix::text + fraction_length + sizeof "warning"];
  char* out = head;
  std::memcpy(out, prefix.data(), prefix.size());
  out += prefix.size();
  std::memcpy(out, fraction, fraction_length);
  out += fraction_length;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ' ';
  line.append(head, static_cast<std::size_t>(out - head));
  append_log_text(line, text);
  line += '\n';
}

}  // namespace actors::log
