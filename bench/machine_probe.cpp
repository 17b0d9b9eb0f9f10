// What this machine's cores give a server at the moment, apart from any server: the round trip
// of one cache line between two cores (what every loopback request and answer pays, as the
// socket's buffers move from the client's core to the server's and back), the latency of loads
// that each depend on the one before over a working set of a given size (from the caches, or
// from memory), and a fixed piece of arithmetic in the core's own cache. Run a few times in a
// row: on a shared virtual machine the first two change from one second to the next while the
// third does not.
//
// usage: machine_probe roundtrip CORE_A CORE_B [TRIPS]   nanoseconds per round trip
//        machine_probe loads CORE MEBIBYTES              nanoseconds per dependent load
//        machine_probe arithmetic CORE                   milliseconds for the fixed work
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using probe_clock = std::chrono::steady_clock;

bool pin_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(core), &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

double nanoseconds_since(probe_clock::time_point start, double count) {
  return std::chrono::duration<double, std::nano>(probe_clock::now() - start).count() / count;
}

bool may_run_on(int core) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return core >= 0 && core < CPU_SETSIZE &&
         sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_ISSET(static_cast<std::size_t>(core), &allowed);
}

// Each side waits for the other's number and answers with the next; the caller runs on its
// core already.
double round_trip(int core_b, long trips) {
  alignas(64) std::atomic<long> turn{0};
  std::thread other([&] {
    pin_to(core_b);
    for (long i = 0; i < trips; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  const probe_clock::time_point start = probe_clock::now();
  for (long i = 0; i < trips; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const double each = nanoseconds_since(start, static_cast<double>(trips));
  other.join();
  return each;
}

// A random cycle through the working set, so that no prefetcher guesses the next load.
double dependent_loads(std::size_t mebibytes) {
  const std::size_t slots = mebibytes * 1024 * 1024 / sizeof(std::size_t);
  std::vector<std::size_t> order(slots);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  std::vector<std::size_t> next(slots);
  for (std::size_t i = 0; i < slots; ++i) next[order[i]] = order[(i + 1) % slots];
  std::size_t at = 0;
  for (std::size_t i = 0; i < slots; ++i) at = next[at];  // brings the set in once
  constexpr long loads = 2'000'000;
  const probe_clock::time_point start = probe_clock::now();
  for (long i = 0; i < loads; ++i) at = next[at];
  const double each = nanoseconds_since(start, loads);
  if (at == slots) std::puts("");  // keeps the loads
  return each;
}

double arithmetic() {
  std::vector<std::uint64_t> values(1 << 14);
  std::uint64_t hash = 1469598103934665603ull;
  const probe_clock::time_point start = probe_clock::now();
  for (int round = 0; round < 1500; ++round) {
    for (std::uint64_t& value : values) value = hash = (hash ^ value) * 1099511628211ull;
  }
  const double milliseconds = nanoseconds_since(start, 1e6);
  if (hash == 0) std::puts("");
  return milliseconds;
}

int usage() {
  std::fputs(
      "usage: machine_probe roundtrip CORE_A CORE_B [TRIPS] | loads CORE MEBIBYTES | "
      "arithmetic CORE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string what = argv[1];
  const int core = std::atoi(argv[2]);
  const int other_core = what == "roundtrip" && argc >= 4 ? std::atoi(argv[3]) : core;
  if (!may_run_on(core) || !may_run_on(other_core)) {
    std::fprintf(stderr, "machine_probe: core %d is not one this process may run on\n",
                 may_run_on(core) ? other_core : core);
    return 1;
  }
  pin_to(core);
  if (what == "roundtrip" && (argc == 4 || argc == 5)) {
    const long trips = argc == 5 ? std::atol(argv[4]) : 200'000;
    std::printf("%.0f\n", round_trip(other_core, trips > 0 ? trips : 200'000));
    return 0;
  }
  if (what == "loads" && argc == 4) {
    std::printf("%.1f\n", dependent_loads(static_cast<std::size_t>(std::atol(argv[3]))));
    return 0;
  }
  if (what == "arithmetic" && argc == 3) {
    std::printf("%.1f\n", arithmetic());
    return 0;
  }
  return usage();
}
