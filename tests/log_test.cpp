// The log facility: line format, escaping, destinations, concurrency and loss at exit.
#include "support/child_process.h"
#include "support/log_lines.h"

#include "actors/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using test_support::posted_text;

std::string utc_hour_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char hour[32];
  std::strftime(hour, sizeof hour, "%Y-%m-%dT%H", &utc);
  return hour;
}

TEST(log_test, a_line_is_utc_time_with_microseconds_then_level_then_text) {
  actors::log::capture capture;
  const std::string hour_before = utc_hour_now();
  actors::log::post(actors::log_level::info, L"Serviced a GET request for /a?b=1");
  const std::string hour_after = utc_hour_now();
  actors::log::post(actors::log_level::warning, L"w");
  actors::log::post(actors::log_level::error, L"e");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info Serviced a GET request for /a\?b=1)");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
  EXPECT_EQ(lines[1].substr(28), "warning w");
  EXPECT_EQ(lines[2].substr(28), "error e");
  // The post fell within [before, after]: one of the two hours, even across an hour boundary.
  const std::string hour = lines[0].substr(0, 13);
  EXPECT_TRUE(hour == hour_before || hour == hour_after) << "not UTC? " << lines[0];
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
        text_case{"beyond_unicode", std::wstring(1, static_cast<wchar_t>(0x110000)), "\xef\xbf\xbd"},
        // Plain text is measured eight units at a time and narrowed 256 bytes at a time: a long
        // line, and a unit that is not plain at the end, the start and the middle of a run.
        text_case{"long_plain", std::wstring(300, L'a') + L"~", std::string(300, 'a') + "~"},
        text_case{"feed_ending_a_run", std::wstring(15, L'a') + L"\n" + std::wstring(24, L'b'),
                  std::string(15, 'a') + "\\x0a" + std::string(24, 'b')},
        text_case{"feed_starting_a_run", std::wstring(16, L'a') + L"\n" + std::wstring(24, L'b'),
                  std::string(16, 'a') + "\\x0a" + std::string(24, 'b')},
        text_case{"delete_within_a_run", std::wstring(37, L'a') + L"\x7f" + std::wstring(19, L'b'),
                  std::string(37, 'a') + "\\x7f" + std::string(19, 'b')},
        text_case{"space_below_and_tilde_above_plain",
                  std::wstring(16, L' ') + std::wstring(16, L'~') + L"\x1f" + std::wstring(16, L'c'),
                  std::string(16, ' ') + std::string(16, '~') + "\\x1f" + std::string(16, 'c')},
        text_case{"feed_last_after_a_run", std::wstring(20, L'a') + L"\n",
                  std::string(20, 'a') + "\\x0a"},
        text_case{"non_ascii_after_a_run", std::wstring(20, L'a') + L"\u00e9",
                  std::string(20, 'a') + "\xc3\xa9"},
        text_case{"a_unit_with_its_top_bit_set",
                  std::wstring(3, L'a') + std::wstring(1, static_cast<wchar_t>(0x80000041)) +
                      std::wstring(16, L'b'),
                  std::string(3, 'a') + "\xef\xbf\xbd" + std::string(16, 'b')}),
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

// The thread and number of each "line T N ..." line of `text`, in order; {-1, -1} for any other.
std::vector<std::pair<int, int>> numbered_lines(const std::string& text) {
  std::vector<std::pair<int, int>> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int thread = -1;
    int number = -1;
    if (std::sscanf(posted_text(line).c_str(), "line %d %d", &thread, &number) != 2) {
      thread = number = -1;
    }
    numbers.emplace_back(thread, number);
  }
  return numbers;
}

std::wstring numbered_line(int thread, int number, std::size_t padding = 0) {
  return L"line " + std::to_wstring(thread) + L" " + std::to_wstring(number) + L" " +
         std::wstring(padding, L'x');
}

// Each thread's lines in `text` are its first ones, in the order posted, each once; returns how
// many lines each thread has there.
std::vector<int> expect_each_threads_lines_in_order(const std::string& text, int threads) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  for (const auto& [thread, number] : numbered_lines(text)) {
    EXPECT_TRUE(thread >= 0 && thread < threads) << "not a line of a posting thread";
    if (thread < 0 || thread >= threads) continue;
    EXPECT_EQ(number, next[static_cast<std::size_t>(thread)]) << "thread " << thread;
    next[static_cast<std::size_t>(thread)] = number + 1;
  }
  return next;
}

// A thread that posts a line and then waits for something else: nobody flushes, and yet the
// line reaches the file within 50 ms (the writer takes every thread's lines 20 ms after the first
// of them). The median of five tries must be within the bound, and none far beyond it on this
// shared machine.
TEST(log_test, a_line_of_a_thread_that_then_idles_is_written_within_50_ms) {
  using namespace std::chrono_literals;
  using clock = std::chrono::steady_clock;
  const std::string path = test_support::temporary_path("idle.log");
  actors::log::write_to_file(path);
  std::vector<clock::duration> delays;
  for (int trial = 0; trial < 5; ++trial) {
    const std::string text = "posted, then idle " + std::to_string(trial);
    std::promise<clock::time_point> posted;
    std::promise<void> release;
    std::thread idler([&] {
      posted.set_value(clock::now());
      actors::log::post(actors::log_level::info, std::wstring(text.begin(), text.end()));
      release.get_future().wait();
    });
    const clock::time_point posted_at = posted.get_future().get();
    bool written = false;
    while (!written && clock::now() - posted_at < 2s) {
      written = test_support::read_file(path).find(" info " + text + "\n") != std::string::npos;
      if (!written) std::this_thread::sleep_for(1ms);
    }
    delays.push_back(clock::now() - posted_at);
    release.set_value();
    idler.join();
    ASSERT_TRUE(written) << "not written 2 s after it was posted";
  }
  actors::log::write_to_stderr();
  std::sort(delays.begin(), delays.end());
  EXPECT_LE(delays[2], 50ms);
  EXPECT_LE(delays.back(), 500ms);
  std::printf("an idle thread's line written after %lld, %lld, %lld, %lld, %lld us\n",
              static_cast<long long>(delays[0] / 1us), static_cast<long long>(delays[1] / 1us),
              static_cast<long long>(delays[2] / 1us), static_cast<long long>(delays[3] / 1us),
              static_cast<long long>(delays[4] / 1us));
}

TEST(log_test, flush_writes_the_lines_other_threads_still_gather) {
  const std::string path = test_support::temporary_path("gathered.log");
  actors::log::write_to_file(path);
  std::promise<void> posted;
  std::promise<void> release;
  std::thread gatherer([&] {
    actors::log::post(actors::log_level::info, L"gathered by another thread");
    posted.set_value();
    release.get_future().wait();
  });
  posted.get_future().wait();
  actors::log::flush();
  const std::string content = test_support::read_file(path);
  release.set_value();
  gatherer.join();
  actors::log::write_to_stderr();
  EXPECT_NE(content.find(" info gathered by another thread\n"), std::string::npos) << content;
}

// Threads that end right after posting leave their lines to the writer: without a flush, each
// line reaches the file, in its thread's order, and none is lost.
TEST(log_test, threads_that_end_right_after_posting_lose_no_line) {
  using namespace std::chrono_literals;
  constexpr int waves = 4;
  constexpr int per_wave = 50;
  constexpr int per_thread = 3;
  constexpr std::size_t expected = std::size_t{waves} * per_wave * per_thread;
  const std::string path = test_support::temporary_path("ended.log");
  actors::log::write_to_file(path);
  for (int wave = 0; wave < waves; ++wave) {
    std::vector<std::thread> posters;
    for (int t = wave * per_wave; t < (wave + 1) * per_wave; ++t) {
      posters.emplace_back([t] {
        for (int i = 0; i < per_thread; ++i) {
          actors::log::post(actors::log_level::info, numbered_line(t, i));
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::string content = test_support::read_file(path);
  while (numbered_lines(content).size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    content = test_support::read_file(path);
  }
  actors::log::write_to_stderr();
  ASSERT_EQ(numbered_lines(content).size(), expected);
  for (const int count : expect_each_threads_lines_in_order(content, waves * per_wave)) {
    EXPECT_EQ(count, per_thread);
  }
}

// Many threads post lines of many lengths, so that their batches end at every place, while
// another thread flushes again and again: each thread's lines still come in order, each once.
TEST(log_test, each_threads_lines_keep_their_order_under_a_burst_of_many_threads) {
  constexpr int threads = 32;
  constexpr int per_thread = 4000;
  const std::string path = test_support::temporary_path("burst-order.log");
  actors::log::write_to_file(path);
  std::atomic<bool> posting{true};
  std::thread flusher([&] {
    while (posting) {
      actors::log::flush();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        actors::log::post(actors::log_level::info,
                          numbered_line(t, i, static_cast<std::size_t>((i * 7 + t) % 131)));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  posting = false;
  flusher.join();
  actors::log::flush();
  const std::string content = test_support::read_file(path);
  actors::log::write_to_stderr();
  EXPECT_EQ(numbered_lines(content).size(), std::size_t{threads} * per_thread);
  for (const int count : expect_each_threads_lines_in_order(content, threads)) {
    EXPECT_EQ(count, per_thread);
  }
}

// logrotate's way, ten times under load from eight threads: move the file away, then open its
// path anew (what the host does on SIGUSR1). Every line is in exactly one of the files, each
// thread's in order across them, and each line posted before a reopen began is in a file from
// before it.
TEST(log_test, a_reopen_under_load_puts_every_line_in_exactly_one_file) {
  using namespace std::chrono_literals;
  constexpr int threads = 8;
  constexpr int reopens = 10;
  const std::string path = test_support::temporary_path("rotated.log");
  actors::log::write_to_file(path);
  std::vector<std::atomic<int>> posted(threads);
  std::atomic<bool> posting{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; posting; ++i) {
        actors::log::post(actors::log_level::info, numbered_line(t, i));
        posted[static_cast<std::size_t>(t)].store(i + 1);
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);
      }
    });
  }
  // posted_before[r][t]: how many lines thread t had posted when reopen r began.
  std::vector<std::vector<int>> posted_before(reopens, std::vector<int>(threads));
  std::vector<std::string> files;
  for (int r = 0; r < reopens; ++r) {
    std::this_thread::sleep_for(20ms);
    for (int t = 0; t < threads; ++t) {
      posted_before[static_cast<std::size_t>(r)][static_cast<std::size_t>(t)] =
          posted[static_cast<std::size_t>(t)].load();
    }
    files.push_back(path + "." + std::to_string(r));
    ASSERT_EQ(std::rename(path.c_str(), files.back().c_str()), 0);
    actors::log::write_to_file(path);
  }
  std::this_thread::sleep_for(20ms);
  posting = false;
  for (std::thread& poster : posters) poster.join();
  actors::log::flush();
  actors::log::write_to_stderr();
  files.push_back(path);

  std::string all;
  std::vector<int> next(threads, 0);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string content = test_support::read_file(files[f]);
    all += content;
    for (const auto& [thread, number] : numbered_lines(content)) {
      ASSERT_TRUE(thread >= 0 && thread < threads) << files[f];
      // The reopens before which this line was posted: the line is in a file of before each.
      for (std::size_t r = 0; r < posted_before.size(); ++r) {
        if (number < posted_before[r][static_cast<std::size_t>(thread)]) {
          EXPECT_LE(f, r) << "line " << thread << " " << number << " was posted before reopen "
                          << r << " and is in file " << f;
          break;
        }
      }
    }
    EXPECT_GT(numbered_lines(content).size(), 0u) << files[f];
  }
  const std::vector<int> counts = expect_each_threads_lines_in_order(all, threads);
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(counts[static_cast<std::size_t>(t)], posted[static_cast<std::size_t>(t)].load());
  }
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

// The number in a "log: N lines were lost ..." warning among `text`'s lines; -1 when none is there.
long long reported_loss(const std::string& text) {
  std::smatch match;
  static const std::regex notice(R"(warning log: (\d+) lines? w(?:as|ere) lost while the destination did not take them)");
  return std::regex_search(text, match, notice) ? std::stoll(match[1]) : -1;
}

TEST(log_test, a_failing_destination_loses_lines_but_never_blocks_and_says_how_many) {
  const std::uint64_t lost_before = actors::log::lost_lines();
  const std::uint64_t failed_before = actors::log::failed_writes();
  actors::log::write_to_file("/dev/full");
  for (int i = 0; i < 20000; ++i) actors::log::post(actors::log_level::info, L"to a full disk");
  actors::log::flush();
  EXPECT_EQ(actors::log::failed_writes() - failed_before, 20000u);
  EXPECT_EQ(actors::log::lost_lines() - lost_before, 20000u);
  actors::log::write_to_stderr();
  actors::log::capture capture;
  actors::log::post(actors::log_level::info, L"after the failure");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(posted_text(lines[0]), "after the failure");
  EXPECT_EQ(reported_loss(lines[1]), 20000) << lines[1];
}

// A reader that stops reading (a stuck journal, a stalled "| tee"): posts go on without waiting
// for it, the lines it cannot take are dropped and counted, and once it reads again the count is
// written.
TEST(log_test, a_pipe_nobody_reads_drops_lines_instead_of_holding_up_posts) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::uint64_t lost_before = actors::log::lost_lines();
  actors::log::write_to_file("/proc/self/fd/" + std::to_string(ends[1]));
  const auto begun = std::chrono::steady_clock::now();
  // Some 16 MiB of lines, four times what the queue holds.
  for (int i = 0; i < 200000; ++i) {
    actors::log::post(actors::log_level::info,
                      L"to a pipe nobody reads, line " + std::to_wstring(i) + L" " +
                          std::wstring(40, L'x'));
  }
  const auto posting = std::chrono::steady_clock::now() - begun;
#ifdef HELLO_SANITIZED
  EXPECT_LT(posting, std::chrono::seconds(10));  // formatting alone is several times slower
#else
  EXPECT_LT(posting, std::chrono::seconds(3));
#endif
  const auto flushing = std::chrono::steady_clock::now();
  actors::log::flush();
  EXPECT_LT(std::chrono::steady_clock::now() - flushing, std::chrono::milliseconds(1500));
  const std::uint64_t lost = actors::log::lost_lines() - lost_before;
  EXPECT_GT(lost, 100000u);

  std::string received;
  long long reported = -1;
  std::atomic<bool> done{false};
  // Reads until the log has moved on to another destination, so that no more is lost here.
  std::thread reader([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (!done && std::chrono::steady_clock::now() < limit) {
      pollfd readable{ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      // Only the tail can hold the notice; keep the text small enough to search.
      received.append(buffer, static_cast<std::size_t>(n));
      if (reported < 0) reported = reported_loss(received);
      if (received.size() > 1 << 20) received.erase(0, received.size() - 4096);
    }
  });
  actors::log::post(actors::log_level::info, L"flowing again");
  actors::log::flush();
  actors::log::write_to_stderr();
  done = true;
  reader.join();
  EXPECT_GE(reported, static_cast<long long>(lost));
  ::close(ends[0]);
  ::close(ends[1]);
}

// A file system that fills up cuts a write short in the middle of a line: that line is ended
// before the next one, the loss is said once on standard error, and writing resumes by itself
// once there is room. The file size limit stands in for the full disk.
TEST(log_test, a_line_cut_short_by_a_full_disk_does_not_run_into_the_next) {
  const std::string path = test_support::temporary_path("full.log");
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit unlimited{};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  // Standard error goes to a pipe, which the file size limit does not cut short.
  const int saved_stderr = ::dup(STDERR_FILENO);
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0);
  ::dup2(errors[1], STDERR_FILENO);

  actors::log::write_to_file(path);
  actors::log::post(actors::log_level::info, L"before the disk filled");
  actors::log::flush();
  rlimit full = unlimited;
  full.rlim_cur = static_cast<rlim_t>(test_support::read_file(path).size() + 40);
  ::setrlimit(RLIMIT_FSIZE, &full);
  actors::log::post(actors::log_level::info, L"this line is cut short by the full disk");
  actors::log::post(actors::log_level::info, L"this one does not fit at all");
  actors::log::flush();
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  actors::log::post(actors::log_level::info, L"after the disk had room again");
  actors::log::flush();
  actors::log::write_to_stderr();

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  char said[4096];
  const ssize_t said_size = ::read(errors[0], said, sizeof said);
  ::close(errors[0]);
  ::close(errors[1]);
  std::signal(SIGXFSZ, previous_handler);

  std::vector<std::string> lines;
  std::istringstream content(test_support::read_file(path));
  for (std::string line; std::getline(content, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << test_support::read_file(path);
  EXPECT_EQ(posted_text(lines[0]), "before the disk filled");
  EXPECT_EQ(lines[1].size(), 40u) << "the cut line ends where the disk did";
  EXPECT_EQ(posted_text(lines[2]), "after the disk had room again");
  EXPECT_EQ(reported_loss(lines[3]), 2) << lines[3];
  EXPECT_EQ(std::string(said, static_cast<std::size_t>(std::max<ssize_t>(said_size, 0))),
            "actors log: cannot write to " + path +
                ": File too large; log lines are lost until it takes them again\n");
}

// The count is of posted lines: a notice of the count that the disk does not take whole is not
// counted as lost itself, and is written again, whole, once there is room.
TEST(log_test, a_loss_notice_the_full_disk_cuts_short_is_not_counted_and_comes_again) {
  const std::string path = test_support::temporary_path("notice.log");
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit unlimited{};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  const int saved_stderr = ::dup(STDERR_FILENO);
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0);
  ::dup2(errors[1], STDERR_FILENO);
  const auto limit_file_size = [&](std::size_t room) {
    rlimit full = unlimited;
    full.rlim_cur = static_cast<rlim_t>(test_support::read_file(path).size() + room);
    ::setrlimit(RLIMIT_FSIZE, &full);
  };

  actors::log::write_to_file(path);
  actors::log::post(actors::log_level::info, L"before the disk filled");
  actors::log::flush();
  const std::uint64_t lost_before = actors::log::lost_lines();
  limit_file_size(0);
  actors::log::post(actors::log_level::info, L"lost to the full disk");
  actors::log::flush();
  // Room for one line (its time, level and text: 33 + 7 bytes and a line end) and the first ten
  // bytes of the notice.
  limit_file_size(41 + 10);
  actors::log::post(actors::log_level::info, L"through");
  actors::log::flush();
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  actors::log::post(actors::log_level::info, L"room again");
  actors::log::flush();
  actors::log::write_to_stderr();
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(errors[0]);
  ::close(errors[1]);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(actors::log::lost_lines() - lost_before, 1u);
  std::vector<std::string> lines;
  std::istringstream content(test_support::read_file(path));
  for (std::string line; std::getline(content, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << test_support::read_file(path);
  EXPECT_EQ(posted_text(lines[0]), "before the disk filled");
  EXPECT_EQ(posted_text(lines[1]), "through");
  EXPECT_EQ(lines[2].size(), 10u) << "the notice, cut where the disk was full";
  EXPECT_EQ(posted_text(lines[3]), "room again");
  EXPECT_EQ(reported_loss(lines[4]), 1) << lines[4];
}

// A real file system that fills up: a tmpfs of 256 KiB, mounted in a mount namespace of the
// test's own (so it goes when the namespace's one process ends) and partly taken by a filler
// file. Four threads post far more than fits; once the filler is removed, the count the log then
// writes is exactly the number of posted lines that did not reach the file whole: those missing,
// and the one the full disk cut short, once.
TEST(log_test, the_count_of_lines_lost_to_a_full_disk_is_exact) {
  constexpr int threads = 4;
  constexpr int per_thread = 20000;
  const std::string mount_point = test_support::temporary_path("small-disk");
  const std::string kept = test_support::temporary_path("full.log");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  const std::string script =
      "mount -t tmpfs -o size=256k hello-log-test \"$0\" || exit 90\n"
      "head -c 65536 /dev/zero > \"$0/filler\" || exit 91\n"
      "\"$1\" \"$0/full.log\" " + std::to_string(threads) + " " + std::to_string(per_thread) +
      " \"$0/filler\" || exit 92\n"
      "cp \"$0/full.log\" \"$2\"\n";
  // A user namespace where that is allowed, else a mount namespace (root); else no test here.
  std::optional<test_support::exit_status> status;
  std::string said;
  for (const std::vector<std::string>& unshare :
       {std::vector<std::string>{"--user", "--map-root-user", "--mount"},
        std::vector<std::string>{"--mount"}}) {
    std::vector<std::string> arguments = unshare;
    arguments.insert(arguments.end(), {"sh", "-c", script, mount_point, LOG_BURST, kept});
    test_support::child_process run("/usr/bin/unshare", arguments);
    status = run.wait_for_exit(std::chrono::seconds(60));
    said = run.standard_error();
    if (status && status->exited && status->code == 0) break;
  }
  ::rmdir(mount_point.c_str());
  ASSERT_TRUE(status) << "still running 60 s later";
  if (status->code == 1 || status->code == 90) {
    GTEST_SKIP() << "cannot mount a small file system here: " << said;
  }
  ASSERT_EQ(status->code, 0) << said;

  // Each thread's lines reached the file in the order posted until the disk was full, and none
  // after: a whole line is the next of its thread. (A line cut short within its number would
  // still look whole, but holds another number.)
  const std::regex posted_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info line (\d+) (\d+))");
  std::vector<int> next(threads, 0);
  std::istringstream content(test_support::read_file(kept));
  std::uint64_t whole_lines = 0;
  std::size_t cut_lines = 0;
  long long reported = -1;
  bool room_again = false;
  for (std::string line; std::getline(content, line);) {
    std::smatch match;
    if (std::regex_match(line, match, posted_line) && std::stoul(match[1]) < next.size() &&
        std::stoi(match[2]) == next[std::stoul(match[1])]) {
      ++next[std::stoul(match[1])];
      ++whole_lines;
    } else if (posted_text(line) == "room again") {
      room_again = true;
    } else if (reported_loss(line) >= 0) {
      reported = reported_loss(line);
    } else {
      ++cut_lines;
    }
  }
  const std::uint64_t posted = static_cast<std::uint64_t>(threads) * per_thread;
  ASSERT_TRUE(room_again);
  ASSERT_GT(whole_lines, 1000u) << "the file system took few lines";
  ASSERT_LT(whole_lines, posted / 2) << "the file system did not fill";
  EXPECT_LE(cut_lines, 1u);
  EXPECT_EQ(reported, static_cast<long long>(posted - whole_lines))
      << whole_lines << " whole lines, " << cut_lines << " cut short";
}

// Exit waits for a stalled destination only a moment: a process whose log pipe is never read
// still ends.
TEST(log_test, a_process_whose_log_is_never_read_still_exits) {
  const std::string fifo = test_support::temporary_path("never-read.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test_support::child_process burst(LOG_BURST, {fifo, "4", "100000"});
  const auto status = burst.wait_for_exit(std::chrono::seconds(10));
  ::close(reader);
  ASSERT_TRUE(status) << "still running 10 s later";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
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
