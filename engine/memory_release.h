// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// Gives memory back to the system after a peak of connections: the allocator keeps what freed
// connections used (their objects, their buffers) for reuse, so a process that once held 10,000
// clients would stay at that size for ever. Thread-safe: every worker reports to one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace engine {

class memory_release {
 public:
  // Finds out which allocator the process runs: mimalloc (when the host links it) or glibc's.
  memory_release();

  // Called by each worker on its own thread now and then, with the connections open in the whole
  // engine and the worker's own count of releases seen (0 at first). Once that count of
  // connections is well below the peak since the last release, and that release is a while
  // ago, a release is due: glibc's free memory is returned at once (malloc_trim, process-wide,
  // on the calling thread); mimalloc's heaps are per thread, so each worker returns its own
  // (mi_collect) at its next call.
  void after_sweep(std::size_t open_connections, std::uint64_t& releases_seen);

 private:
  using collect_function = void (*)(bool force);
  const collect_function collect_;                         // mimalloc's, or null
  std::atomic<std::uint64_t> releases_{0};
  std::mutex mutex_;
  std::size_t peak_ = 0;                                    // guarded by mutex_
  std::chrono::steady_clock::time_point last_release_{};   // guarded by mutex_
};

}  // namespace engine
