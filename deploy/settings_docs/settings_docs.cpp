#include "settings_docs.h"

#include "engine/settings.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace settings_docs {
namespace {

constexpr std::string_view made_from =
    "Made from the rows of engine/include/engine/settings.h: edit them there, then run "
    "cmake --build build --target update_settings_docs";

// A row's description in each document's markup: `code` spans stay for Markdown, become bold
// for roff, and lose their backquotes in a shell comment.
enum class markup { markdown, roff, plain };

std::string render_text(std::string_view text, markup style) {
  std::string out;
  bool in_code = false;
  for (const char c : text) {
    if (c == '`') {
      in_code = !in_code;
      if (style == markup::markdown) out += c;
      if (style == markup::roff) out += in_code ? "\\fB\\%" : "\\fR";
    } else if (style == markup::roff && c == '-' && in_code) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string sentence(std::string_view text, markup style) {
  std::string out = render_text(text, style);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out + ".";
}

std::string values_of(const engine::setting& row) {
  if (row.takes_text) return std::string(row.text.in_words);
  return std::to_string(row.lowest) + " to " + std::to_string(row.highest) + " " +
         std::string(row.unit);
}

// A text row is off by default; a number row's default is its number, or, when the machine
// decides it, its words.
bool shown_by_example(const engine::setting& row) {
  return row.takes_text || row.default_value.computed;
}

std::string default_in_words(const engine::setting& row) {
  if (row.takes_text) return "off";
  return row.default_value.computed ? std::string(row.default_value.text)
                                    : std::to_string(row.default_value.fixed);
}

std::string defaults_file_value(const engine::setting& row) {
  if (row.takes_text) return std::string(row.text.example);
  return std::to_string(row.default_value.computed ? row.default_value.example
                                                   : row.default_value.fixed);
}

// Words wrapped into comment lines of at most `width` characters.
std::string comment_lines(std::string_view text, std::size_t width) {
  std::string out;
  std::string line = "#";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (line.size() > 1 && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = "#";
    }
    line += " ";
    line += word;
    start = end + 1;
  }
  return out + line + "\n";
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where the section starts and ends in `text`: the offsets just after the begin marker's line
// and at the start of the end marker's.
struct section_bounds {
  std::size_t first;
  std::size_t last;
};

std::optional<section_bounds> find_section(std::string_view text, const document& doc) {
  std::optional<std::size_t> first;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!first && line == doc.begin_marker) {
      first = std::min(end + 1, text.size());
    } else if (first && line == doc.end_marker) {
      return section_bounds{*first, start};
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string readme_row(const engine::setting& row) {
  return "| `" + std::string(row.variable) + "` | " + default_in_words(row) + " | " +
         values_of(row) + " | " + render_text(row.description, markup::markdown) + " |\n";
}

std::string manual_entry(const engine::setting& row) {
  return ".TP\n.B \\%" + std::string(row.variable) + "\n" +
         sentence(row.description, markup::roff) + "\n" + values_of(row) +
         "; default: " + default_in_words(row) + ".\n";
}

std::string defaults_entry(const engine::setting& row) {
  const std::string text = sentence(row.description, markup::plain) + " " + values_of(row) +
                           (shown_by_example(row)
                                ? ", by default " + default_in_words(row) + ", such as:"
                                : ", by default:");
  return "\n" + comment_lines(text, 100) + "#" + std::string(row.variable) + "=" +
         defaults_file_value(row) + "\n";
}

std::string readme_table() {
  std::string out = "<!-- " + std::string(made_from) + " -->\n";
  out += "| variable | default | values | what it bounds, and why this default |\n";
  out += "|---|---|---|---|\n";
  for (const engine::setting& row : engine::setting_table) out += readme_row(row);
  return out;
}

std::string manual_entries() {
  std::string out = ".\\\" " + std::string(made_from) + "\n";
  for (const engine::setting& row : engine::setting_table) out += manual_entry(row);
  return out;
}

std::string defaults_lines() {
  std::string out;
  for (const engine::setting& row : engine::setting_table) out += defaults_entry(row);
  return out + "\n";
}

const std::vector<document>& documents() {
  static const std::vector<document> all{
      {"README.md", "<!-- engine settings: begin -->", "<!-- engine settings: end -->",
       readme_table},
      {"deploy/service-host.8", ".\\\" engine settings: begin", ".\\\" engine settings: end",
       manual_entries},
      {"deploy/hello-service.default", "# engine settings: begin", "# engine settings: end",
       defaults_lines},
  };
  return all;
}

std::optional<std::string> with_section(std::string_view text, const document& doc,
                                        std::string_view section) {
  const auto bounds = find_section(text, doc);
  if (!bounds) return std::nullopt;
  std::string out(text.substr(0, bounds->first));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += section;
  out += text.substr(bounds->last);
  return out;
}

std::string mismatch(std::string_view text, const document& doc, std::string_view regenerate) {
  const auto bounds = find_section(text, doc);
  if (!bounds) {
    return std::string(doc.path) + ": no line \"" + std::string(doc.begin_marker) +
           "\" followed by a line \"" + std::string(doc.end_marker) +
           "\" around the engine settings. Add them where the settings go, then write the "
           "settings between them with: " + std::string(regenerate);
  }
  const std::string expected = doc.render();
  const std::vector<std::string_view> want = lines_of(expected);
  const std::vector<std::string_view> have =
      lines_of(text.substr(bounds->first, bounds->last - bounds->first));
  const auto first_line = static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bounds->first), '\n'));
  for (std::size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
    const std::string_view wanted = i < want.size() ? want[i] : "(the end marker)";
    const std::string_view found = i < have.size() ? have[i] : "(the end marker)";
    if (wanted != found || i >= want.size() || i >= have.size()) {
      return std::string(doc.path) + ":" + std::to_string(first_line + i + 1) +
             ": the engine settings are not what the table in engine/include/engine/settings.h "
             "says. Expected:\n  " + std::string(wanted) + "\nFound:\n  " + std::string(found) +
             "\nRegenerate the file with: " + std::string(regenerate);
    }
  }
  return {};
}

}  // namespace settings_docs
