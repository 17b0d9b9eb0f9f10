#include "memory_release.h"

#include <malloc.h>

namespace engine {
namespace {

// A drop of this many connections is worth a release: each held a few KiB at most.
constexpr std::size_t worthwhile_drop = 256;
// Releasing walks the whole heap (a few milliseconds at 60 MiB), so it is done rarely.
constexpr std::chrono::seconds release_interval(2);

}  // namespace

void memory_release::after_sweep(std::size_t open_connections) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return;  // another worker is at it
  if (open_connections > peak_) peak_ = open_connections;
  const auto now = std::chrono::steady_clock::now();
  if (peak_ - open_connections < worthwhile_drop || now - last_release_ < release_interval) return;
  malloc_trim(0);
  peak_ = open_connections;
  last_release_ = now;
}

}  // namespace engine
