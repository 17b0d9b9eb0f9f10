// Gives memory back to the system after a peak of connections: the allocator keeps what freed
// connections used (their objects, their buffers) for reuse, so a process that once held 10,000
// clients would stay at that size for ever. Thread-safe: every worker reports to one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace engine {

class memory_release {
 public:
  // Called by each worker now and then with the connections open in the whole engine. Once that
  // is well below the peak since the last release, and that release is a while ago, returns the
  // allocator's free memory to the system (malloc_trim), on the calling thread.
  void after_sweep(std::size_t open_connections);

 private:
  std::mutex mutex_;
  std::size_t peak_ = 0;                                    // guarded by mutex_
  std::chrono::steady_clock::time_point last_release_{};   // guarded by mutex_
};

}  // namespace engine
