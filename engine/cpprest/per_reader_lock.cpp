// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The per-reader lock's writer side.
#include "cpprest/per_reader_lock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace engine {

per_reader_lock::per_reader_lock(std::size_t readers) : shares_(readers == 0 ? 1 : readers) {}

// The reader raises its flag and then looks for a writer; the writer raises its flag and then
// looks at the readers' (all sequentially consistent): at least one of them sees the other, so a
// reader never reads while a writer changes the data.
void per_reader_lock::lock_shared(std::size_t reader) {
  share& mine = shares_.at(reader);
  for (;;) {
    mine.reading.store(true);
    if (!writing_.load()) return;
    mine.reading.store(false);
    while (writing_.load()) std::this_thread::yield();
  }
}

void per_reader_lock::lock() { try_lock_until(std::chrono::steady_clock::time_point::max()); }

bool per_reader_lock::try_lock_until(std::chrono::steady_clock::time_point limit) {
  writers_.lock();
  writing_.store(true);
  for (share& each : shares_) {
    for (auto pause = std::chrono::microseconds(10); each.reading.load();
         pause = std::min(pause * 2, std::chrono::microseconds(1000))) {
      if (std::chrono::steady_clock::now() >= limit) {
        unlock();
        return false;
      }
      std::this_thread::sleep_for(pause);
    }
  }
  return true;
}

void per_reader_lock::unlock() {
  writing_.store(false);
  writers_.unlock();
}

}  // namespace engine
