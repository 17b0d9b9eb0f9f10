// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The process's budget for request bodies.
#include "http1/body_budget.h"

#include <atomic>

namespace engine::body_budget {
namespace {

// A namespace-scope atomic, not an object of the server's: a request's body can outlive the
// server that read it (a handler may keep the request), and gives its share back here then.
std::atomic<std::size_t> held_bytes{0};

}  // namespace

bool take(std::size_t bytes, std::size_t limit) {
  std::size_t current = held_bytes.load(std::memory_order_relaxed);
  do {
    if (current != 0 && (current > limit || bytes > limit - current)) return false;
  } while (!held_bytes.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
  return true;
}

void take_anyway(std::size_t bytes) { held_bytes.fetch_add(bytes, std::memory_order_relaxed); }

void give_back(std::size_t bytes) { held_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t held() { return held_bytes.load(std::memory_order_relaxed); }

}  // namespace engine::body_budget
