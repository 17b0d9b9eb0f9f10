// The log facility: line format, escaping, destinations, concurrency and loss at exit.
#include "support/child_process.h"
#include "support/log_lines.h"

#include "actors/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::posted_text;

TEST(log_test, a_line_is_utc_time_with_microseconds_then_level_then_text) {
  actors::log::capture capture;
  actors::log::post(actors::log_level::info, L"Serviced a GET request for /a?b=1");
  actors::log::post(actors::log_level::warning, L"w");
  actors::log::post(actors::log_level::error, L"e");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info Serviced a GET request for /a\?b=1)");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
  EXPECT_EQ(lines[1].substr(28), "warning w");
  EXPECT_EQ(lines[2].substr(28), "error e");

  const std::time_t now = std::time(nullptr);
  char today[32];
  std::strftime(today, sizeof today, "%Y-%m-%dT%H", std::gmtime(&now));
  EXPECT_EQ(lines[0].substr(0, 13), std::string(today).substr(0, 13)) << "not UTC?";
}

struct text_case {
  const char* name;
  std::wstring posted;
  std::string written;
};

class log_text_test : public testing::TestWithParam<text_case> {};

TEST_P(log_text_test, one_post_makes_one_line_of_utf8) {
  actors::log::capture capture;
  actors::log::post(actors::log_level::info, GetParam().posted);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(posted_text(lines[0]), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    texts, log_text_test,
    testing::Values(
        text_case{"plain", L"Serviced a DEL request for /x", "Serviced a DEL request for /x"},
        text_case{"empty", L"", ""},
        text_case{"non_ascii", L"caf\u00e9 \u20ac \U0001F600", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        text_case{"line_feed", L"a\nb", "a\\x0ab"},
        text_case{"forged_line", L"/x\r\n2026-01-01T00:00:00.000000Z info fake",
                  "/x\\x0d\\x0a2026-01-01T00:00:00.000000Z info fake"},
        text_case{"escape_sequence", L"\x1b[31mred", "\\x1b[31mred"},
        text_case{"nul", std::wstring(L"a\0b", 3), "a\\x00b"},
        text_case{"delete_and_c1", L"\x7f\x85\x9f", "\\x7f\\x85\\x9f"},
        text_case{"backslash_kept", L"a\\x0ab", "a\\x0ab"},
        text_case{"surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "\xef\xbf\xbd"},
        text_case{"beyond_unicode", std::wstring(1, static_cast<wchar_t>(0x110000)), "\xef\xbf\xbd"}),
    [](const testing::TestParamInfo<text_case>& p) { return std::string(p.param.name); });

TEST(log_test, lines_from_many_threads_arrive_once_and_whole) {
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  actors::log::capture capture;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        actors::log::post(actors::log_level::info,
                          L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();

  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::string> seen;
  std::vector<int> next(threads, 0);
  for (const std::string& line : lines) {
    std::istringstream words(posted_text(line));
    std::string thread_word, line_word;
    int t = -1, i = -1;
    words >> thread_word >> t >> line_word >> i;
    ASSERT_TRUE(thread_word == "thread" && line_word == "line" && t >= 0 && t < threads) << line;
    // One thread's lines keep their order.
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
    seen.insert(line.substr(28));
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(log_test, a_file_is_appended_to_and_flushed) {
  const std::string path = test_support::temporary_path("append.log");
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("kept\n", file);
    std::fclose(file);
  }
  actors::log::write_to_file(path);
  actors::log::post(actors::log_level::info, L"into the file");
  actors::log::flush();
  const std::string content = test_support::read_file(path);
  EXPECT_EQ(content.substr(0, 5), "kept\n");
  const std::string last_line = " info into the file\n";
  ASSERT_GT(content.size(), last_line.size());
  EXPECT_EQ(content.substr(content.size() - last_line.size()), last_line);
  actors::log::write_to_stderr();
}

TEST(log_test, a_file_that_cannot_be_opened_throws_and_keeps_the_destination) {
  actors::log::capture capture;
  const std::string path = test_support::temporary_path("missing") + "/x.log";
  try {
    actors::log::write_to_file(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot open " + path + ": No such file or directory");
  }
  actors::log::post(actors::log_level::info, L"still captured");
  ASSERT_EQ(capture.lines().size(), 1u);
}

TEST(log_test, a_failing_destination_loses_lines_but_never_blocks) {
  const std::uint64_t failed_before = actors::log::failed_writes();
  actors::log::write_to_file("/dev/full");
  for (int i = 0; i < 20000; ++i) actors::log::post(actors::log_level::info, L"to a full disk");
  actors::log::flush();
  EXPECT_GT(actors::log::failed_writes(), failed_before);
  actors::log::write_to_stderr();
  actors::log::capture capture;
  actors::log::post(actors::log_level::info, L"after the failure");
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(log_test, sixteen_threads_lose_no_line_when_the_process_exits_right_after_posting) {
  constexpr int threads = 16;
  constexpr int per_thread = 100000;
  const std::string path = test_support::temporary_path("burst.log");
  test_support::child_process burst(LOG_BURST,
                                    {path, std::to_string(threads), std::to_string(per_thread)});
  const auto status = burst.wait_for_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->code, 0);

  // Each line is whole, each thread's lines come in the order posted, none is missing or doubled.
  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info line (\d+) (\d+))");
  std::vector<int> next(threads, 0);
  std::istringstream lines(test_support::read_file(path));
  std::size_t count = 0;
  std::smatch match;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    const auto t = static_cast<std::size_t>(std::stoi(match[1]));
    ASSERT_LT(t, next.size()) << line;
    ASSERT_EQ(std::stoi(match[2]), next[t]++) << line;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
