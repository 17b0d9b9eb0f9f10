// The engine's per-reader lock: readers on their own shares never see a writer's change half
// made, a writer waits for the readers inside, and both sides make progress under contention.
// Under ThreadSanitizer a reader and a writer inside at once would also be reported as a race.
#include "cpprest/per_reader_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(per_reader_lock_test, readers_never_see_a_change_half_made) {
  constexpr std::size_t reader_count = 4;
  engine::per_reader_lock lock(reader_count);
  std::uint64_t first = 0;   // guarded by lock
  std::uint64_t second = 0;  // guarded by lock, always equal to first outside a change
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (std::size_t number = 0; number < reader_count; ++number) {
    readers.emplace_back([&, number] {
      while (!stop) {
        const engine::per_reader_lock::reading inside(lock, number);
        if (first != second) ++torn;
        ++reads;
      }
    });
  }
  std::uint64_t changes = 0;
  // 300 ms of changes, and on a machine so busy that the readers got few turns meanwhile, on
  // until they have read enough for the test to mean something (5 s at most).
  const auto begun = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now - begun >= 5s || (now - begun >= 300ms && reads > 10u * reader_count);
  };
  for (; !enough(); ++changes) {
    {
      std::unique_lock writing(lock);
      ++first;
      std::this_thread::yield();
      ++second;
    }
    // Writers prefer themselves over readers, which is right for data that changes rarely; a
    // writer that took the lock again at once would keep readers out on a busy machine.
    std::this_thread::sleep_for(50us);
  }
  stop = true;
  for (std::thread& each : readers) each.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(changes, 10u);
  EXPECT_GT(reads, 10u * reader_count);
}

TEST(per_reader_lock_test, a_writer_waits_for_the_reader_inside) {
  engine::per_reader_lock lock(2);
  std::atomic<bool> reader_left{false};
  lock.lock_shared(1);
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    reader_left = true;
    lock.unlock_shared(1);
  });
  const auto begun = std::chrono::steady_clock::now();
  {
    std::unique_lock writing(lock);
    EXPECT_TRUE(reader_left);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 150ms);
  reader.join();
  // Once the writer has left, a reader gets in at once.
  const engine::per_reader_lock::reading again(lock, 0);
}

// A writer with a time limit that a reader outstays gives up: it holds nothing then, so other
// readers get in, and the reader still inside is seen there.
TEST(per_reader_lock_test, a_writer_with_a_limit_gives_up_on_a_reader_that_stays) {
  engine::per_reader_lock lock(2);
  lock.lock_shared(1);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.try_lock_until(begun + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
  EXPECT_TRUE(lock.held_by(1));
  EXPECT_FALSE(lock.held_by(0));
  std::thread other([&] { const engine::per_reader_lock::reading inside(lock, 0); });
  other.join();
  lock.unlock_shared(1);
  EXPECT_FALSE(lock.held_by(1));
  EXPECT_TRUE(lock.try_lock_until(std::chrono::steady_clock::now() + 100ms));
  lock.unlock();
}

TEST(per_reader_lock_test, a_reader_number_beyond_the_count_is_refused) {
  engine::per_reader_lock lock(2);
  EXPECT_THROW(lock.lock_shared(2), std::out_of_range);
}

}  // namespace
