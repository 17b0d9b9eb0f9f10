// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// Memory given back after a peak.
#include "memory_release.h"

#include <dlfcn.h>
#include <malloc.h>

namespace engine {
namespace {

// A drop of this many connections is worth a release: each held a few KiB at most.
constexpr std::size_t worthwhile_drop = 256;
// Releasing walks the whole heap (a few milliseconds at 60 MiB), so it is done rarely.
constexpr std::chrono::seconds release_interval(2);

}  // namespace

memory_release::memory_release()
    : collect_(reinterpret_cast<collect_function>(::dlsym(RTLD_DEFAULT, "mi_collect"))) {}

void memory_release::after_sweep(std::size_t open_connections, std::uint64_t& releases_seen) {
  if (std::unique_lock lock(mutex_, std::try_to_lock); lock) {  // else another worker is at it
    if (open_connections > peak_) peak_ = open_connections;
    const auto now = std::chrono::steady_clock::now();
    if (peak_ - open_connections >= worthwhile_drop && now - last_release_ >= release_interval) {
      peak_ = open_connections;
      last_release_ = now;
      releases_.fetch_add(1, std::memory_order_relaxed);
      // glibc's arenas are the whole process's: one trim returns what every thread freed.
      if (!collect_) malloc_trim(0);
    }
  }
  const std::uint64_t due = releases_.load(std::memory_order_relaxed);
  if (releases_seen == due) return;
  releases_seen = due;
  if (collect_) collect_(true);
}

}  // namespace engine
