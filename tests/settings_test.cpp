// The engine's settings table: every row read from the environment (its default, the ends of its
// range, the texts it refuses and their message), and the docs made from the rows: the README,
// the manual page and the defaults file, as committed and as settings-docs writes them.
// The refusals through the host's own start are in host_test.
#include "engine/settings.h"
#include "settings_docs.h"
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The rows and documents by name in the tests' output.
namespace engine {
void PrintTo(const setting* row, std::ostream* out) { *out << row->variable; }
}  // namespace engine
namespace settings_docs {
void PrintTo(const document* doc, std::ostream* out) { *out << doc->path; }
}  // namespace settings_docs

namespace {

using namespace std::chrono_literals;

void unset_every_setting() {
  for (const engine::setting& row : engine::setting_table) {
    unsetenv(std::string(row.variable).c_str());
  }
}

std::string name_of(const engine::setting& row) {
  std::string name(row.variable);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// The default that each row states, as the machine makes it: HELLO_THREADS is one per CPU this
// process may run on, at most 64.
std::uint64_t expected_default(const engine::setting& row) {
  if (!row.default_value.computed) return row.default_value.fixed;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  EXPECT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(CPU_COUNT(&cpus)), 64);
}

class setting_row_test : public testing::TestWithParam<const engine::setting*> {
 protected:
  void SetUp() override { unset_every_setting(); }
  void TearDown() override { unset_every_setting(); }

  const engine::setting& row = *GetParam();
  const std::string variable{row.variable};
};

TEST_P(setting_row_test, unset_it_takes_its_default) {
  const engine::settings read = engine::settings_from_environment();
  EXPECT_EQ(engine::value_of(read, row), expected_default(row));
  EXPECT_EQ(engine::value_of(engine::default_settings(), row), expected_default(row));
}

// Each end of the range reaches the row's member and no other: no two rows share a member, and
// none writes into another's.
TEST_P(setting_row_test, it_takes_the_ends_of_its_range_into_its_own_member) {
  const engine::settings defaults = engine::default_settings();
  for (const std::uint64_t value : {row.lowest, row.highest}) {
    setenv(variable.c_str(), std::to_string(value).c_str(), 1);
    const engine::settings read = engine::settings_from_environment();
    EXPECT_EQ(engine::value_of(read, row), value) << variable << "=" << value;
    for (const engine::setting& other : engine::setting_table) {
      if (&other == &row) continue;
      if (other.takes_text) {
        const auto text = std::get<std::string engine::settings::*>(other.member);
        EXPECT_EQ(read.*text, defaults.*text)
            << variable << "=" << value << " changed " << other.variable;
        continue;
      }
      EXPECT_EQ(engine::value_of(read, other), engine::value_of(defaults, other))
          << variable << "=" << value << " changed " << other.variable;
    }
  }
}

TEST_P(setting_row_test, it_refuses_what_is_outside_its_range_or_not_plain_digits_by_name) {
  std::vector<std::string> refused{
      std::to_string(row.highest + 1), "", "abc", "-1", "+1", " 1", "1 ", "1ms", "0x10", "1e3",
      "1.5", "18446744073709551617", "00000000000000000001"};  // 20 digits, though in range
  if (row.lowest > 0) refused.push_back(std::to_string(row.lowest - 1));
  const std::string expected = ": expected a whole number of " + std::string(row.unit) + " from " +
                               std::to_string(row.lowest) + " to " + std::to_string(row.highest);
  for (const std::string& text : refused) {
    setenv(variable.c_str(), text.c_str(), 1);
    try {
      engine::settings_from_environment();
      ADD_FAILURE() << variable << "=" << text << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), variable + "=" + text + expected);
    }
  }
}

TEST_P(setting_row_test, leading_zeros_are_the_same_number) {
  setenv(variable.c_str(), ("00" + std::to_string(row.highest)).c_str(), 1);
  EXPECT_EQ(engine::value_of(engine::settings_from_environment(), row), row.highest);
}

std::vector<const engine::setting*> every_number_row() {
  std::vector<const engine::setting*> rows;
  for (const engine::setting& row : engine::setting_table) {
    if (!row.takes_text) rows.push_back(&row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    every_row, setting_row_test, testing::ValuesIn(every_number_row()),
    [](const testing::TestParamInfo<const engine::setting*>& p) { return name_of(*p.param); });

// A row that takes text, such as an ADDRESS:PORT, as the table would hold it; its member is none
// of `settings`, so it is read and shown here but not set.
bool is_address_and_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < text.size() &&
         text.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

constexpr engine::setting text_row{
    "HELLO_EXAMPLE_LISTEN", static_cast<std::string engine::settings::*>(nullptr),
    {"ADDRESS:PORT", "127.0.0.1:9464", is_address_and_port},
    "where the example listens, off while unset: `GET /example` only"};

TEST(text_setting_test, it_takes_what_its_check_accepts_and_names_what_it_expects) {
  EXPECT_EQ(engine::read_text_setting(text_row, "[::1]:9464"), "[::1]:9464");
  for (const std::string text : {"", "9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:94a"}) {
    try {
      engine::read_text_setting(text_row, text);
      ADD_FAILURE() << text << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), "HELLO_EXAMPLE_LISTEN=" + text + ": expected ADDRESS:PORT");
    }
  }
  // A number row is no text row, and the reverse.
  EXPECT_THROW(engine::read_text_setting(engine::setting_named("HELLO_THREADS"), "4"),
               std::invalid_argument);
  EXPECT_THROW(engine::value_of(engine::default_settings(), text_row), std::logic_error);
}

TEST(text_setting_test, the_docs_show_it_off_by_default_and_offer_its_example) {
  EXPECT_EQ(settings_docs::readme_row(text_row),
            "| `HELLO_EXAMPLE_LISTEN` | off | ADDRESS:PORT | where the example listens, off while "
            "unset: `GET /example` only |\n");
  EXPECT_EQ(settings_docs::manual_entry(text_row),
            ".TP\n.B \\%HELLO_EXAMPLE_LISTEN\n"
            "Where the example listens, off while unset: \\fB\\%GET /example\\fR only.\n"
            "ADDRESS:PORT; default: off.\n");
  EXPECT_EQ(settings_docs::defaults_entry(text_row),
            "\n# Where the example listens, off while unset: GET /example only. ADDRESS:PORT, by "
            "default off, such\n# as:\n#HELLO_EXAMPLE_LISTEN=127.0.0.1:9464\n");
}

// The table's own text rows: unset they are off (empty), and each takes the example the defaults
// file offers.
TEST(text_setting_test, each_text_row_is_off_unset_and_takes_its_example) {
  bool any = false;
  for (const engine::setting& row : engine::setting_table) {
    if (!row.takes_text) continue;
    any = true;
    const std::string variable(row.variable);
    const auto member = std::get<std::string engine::settings::*>(row.member);
    unset_every_setting();
    EXPECT_EQ(engine::settings_from_environment().*member, "") << variable;
    setenv(variable.c_str(), std::string(row.text.example).c_str(), 1);
    EXPECT_EQ(engine::settings_from_environment().*member, row.text.example) << variable;
    unset_every_setting();
  }
  if (!any) GTEST_SKIP() << "no row of the table takes text";
}

// The host's --threads finds its range this way, at compile time.
TEST(settings_test, the_row_of_a_variable_is_found_by_its_name) {
  for (const engine::setting& row : engine::setting_table) {
    EXPECT_EQ(&engine::setting_named(row.variable), &row);
  }
  EXPECT_THROW(engine::setting_named("HELLO_NO_SUCH_SETTING"), std::out_of_range);
}

// The docs as committed, and as settings-docs writes them.

const std::string regenerate = "cmake --build " PROJECT_BINARY_DIR " --target update_settings_docs";

std::string source_file(const settings_docs::document& doc) {
  return test_support::read_file(PROJECT_SOURCE_DIR "/" + std::string(doc.path));
}

class settings_docs_test : public testing::TestWithParam<const settings_docs::document*> {
 protected:
  const settings_docs::document& doc = *GetParam();
};

// A row added, changed or removed without regenerating the docs fails here, naming the file and
// the command that rewrites it.
TEST_P(settings_docs_test, the_committed_file_says_what_the_table_says) {
  const std::string text = source_file(doc);
  ASSERT_FALSE(text.empty()) << "cannot read " << doc.path;
  const std::string wrong = settings_docs::mismatch(text, doc, regenerate);
  EXPECT_TRUE(wrong.empty()) << wrong;
}

// The check sees a row left out, a default changed and lost markers, and says where and how to
// mend it.
TEST_P(settings_docs_test, a_stale_file_is_named_with_the_command_that_mends_it) {
  const std::string current = *settings_docs::with_section(source_file(doc), doc, doc.render());
  const std::string last_row(std::end(engine::setting_table)[-1].variable);
  std::string row_left_out;
  std::size_t start = 0;
  while (start < current.size()) {  // every line but those of the last row's entry
    const std::size_t end = current.find('\n', start);
    const std::string line = current.substr(start, end - start + 1);
    if (line.find(last_row) == std::string::npos) row_left_out += line;
    start = end + 1;
  }
  std::string default_changed = current;
  const std::string old_default = "75000";  // HELLO_IDLE_TIMEOUT_MS's
  const std::size_t at = current.find(old_default, current.find(doc.begin_marker));
  ASSERT_NE(at, std::string::npos);
  default_changed.replace(at, old_default.size(), "76000");
  std::string no_markers = current;
  no_markers.erase(no_markers.find(doc.end_marker), doc.end_marker.size());

  for (const std::string& stale : {row_left_out, default_changed, no_markers}) {
    const std::string found = settings_docs::mismatch(stale, doc, regenerate);
    EXPECT_EQ(found.rfind(std::string(doc.path) + ":", 0), 0u) << found;
    EXPECT_NE(found.find(" with: " + regenerate), std::string::npos) << found;
  }
  EXPECT_NE(settings_docs::mismatch(row_left_out, doc, regenerate).find(last_row),
            std::string::npos);
  EXPECT_NE(settings_docs::mismatch(default_changed, doc, regenerate).find("76000"),
            std::string::npos);
  EXPECT_NE(settings_docs::mismatch(no_markers, doc, regenerate).find(doc.end_marker),
            std::string::npos);
}

std::vector<const settings_docs::document*> every_document() {
  std::vector<const settings_docs::document*> docs;
  for (const settings_docs::document& doc : settings_docs::documents()) docs.push_back(&doc);
  return docs;
}

INSTANTIATE_TEST_SUITE_P(
    every_document, settings_docs_test, testing::ValuesIn(every_document()),
    [](const testing::TestParamInfo<const settings_docs::document*>& p) {
      std::string name = std::filesystem::path(p.param->path).filename().string();
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

// settings-docs update, on copies of the three files whose sections were emptied: it writes
// every section back as the table says, and leaves the rest of each file as it was.
TEST(settings_docs_program, update_writes_each_section_and_nothing_else) {
  const std::string tree = test_support::temporary_path("source");
  for (const settings_docs::document& doc : settings_docs::documents()) {
    const auto path = std::filesystem::path(tree) / doc.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << *settings_docs::with_section(source_file(doc), doc, "");
  }
  test_support::child_process update(SETTINGS_DOCS, {"update", tree});
  const auto status = update.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << update.standard_error();
  for (const settings_docs::document& doc : settings_docs::documents()) {
    const std::string written = test_support::read_file(tree + "/" + std::string(doc.path));
    const std::string wrong = settings_docs::mismatch(written, doc, regenerate);
    EXPECT_TRUE(wrong.empty()) << wrong;
    EXPECT_EQ(written, *settings_docs::with_section(source_file(doc), doc, doc.render()))
        << doc.path << ": more than its section was changed";
    EXPECT_NE(update.standard_output().find("updated " + tree + "/" + std::string(doc.path)),
              std::string::npos)
        << update.standard_output();
  }
}

TEST(settings_docs_program, update_names_a_file_without_markers) {
  const std::string tree = test_support::temporary_path("unmarked");
  for (const settings_docs::document& doc : settings_docs::documents()) {
    const auto path = std::filesystem::path(tree) / doc.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "no markers here\n";
  }
  test_support::child_process update(SETTINGS_DOCS, {"update", tree});
  const auto status = update.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(update.standard_error().find(tree + "/README.md has no line \"<!-- engine settings: "
                                                "begin -->\""),
            std::string::npos)
      << update.standard_error();
  EXPECT_EQ(test_support::read_file(tree + "/README.md"), "no markers here\n");
}

}  // namespace
