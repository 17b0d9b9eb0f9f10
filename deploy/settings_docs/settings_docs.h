// The engine's settings table (engine/include/engine/settings.h) as the docs show it: the README's
// settings table, the manual page's ENVIRONMENT entries and the defaults file's commented lines.
// Each document holds its part between two marker lines; the rest of it is written by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {
struct setting;
}

namespace settings_docs {

struct document {
  std::string_view path;  // from the source tree's root
  std::string_view begin_marker;
  std::string_view end_marker;
  std::string (*render)();  // the lines between the markers, each ending in '\n'
};

// The README, the manual page and the defaults file.
const std::vector<document>& documents();

// The lines that go between the markers of each document.
std::string readme_table();
std::string manual_entries();
std::string defaults_lines();

// One row's lines in each of them.
std::string readme_row(const engine::setting& row);
std::string manual_entry(const engine::setting& row);
std::string defaults_entry(const engine::setting& row);

// `text` with the lines between its markers replaced by `section`; nothing when `text` lacks a
// line that is exactly the begin marker followed, later, by one that is exactly the end marker.
std::optional<std::string> with_section(std::string_view text, const document& doc,
                                        std::string_view section);

// Empty when `text` holds between its markers what the table renders for `doc`. Otherwise what
// is wrong: the file and its first line that differs (or its missing markers), and `regenerate`,
// the command that rewrites the docs.
std::string mismatch(std::string_view text, const document& doc, std::string_view regenerate);

}  // namespace settings_docs
