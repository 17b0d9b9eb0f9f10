// A read-write lock for data that many threads read on every request and that changes rarely:
// each reader takes a lock of its own, on a cache line of its own, so that readers on different
// threads write nothing in common; a writer takes all of them, in order. Readers are numbered
// from 0 to the count given at construction; two threads that read at once must use different
// numbers, and a thread must not take its own share twice.
// Thread-safe, as above. Nothing throws except construction (std::bad_alloc) and the locks
// themselves (std::system_error, as std::shared_mutex does).
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace engine {

class per_reader_lock {
 public:
  explicit per_reader_lock(std::size_t readers) : shares_(readers == 0 ? 1 : readers) {}

  void lock_shared(std::size_t reader) { shares_.at(reader).mutex.lock_shared(); }
  void unlock_shared(std::size_t reader) { shares_[reader].mutex.unlock_shared(); }

  // Waits until no reader holds its share, and keeps every reader out until unlock.
  void lock() {
    for (share& each : shares_) each.mutex.lock();
  }
  void unlock() {
    for (share& each : shares_) each.mutex.unlock();
  }

  std::size_t readers() const { return shares_.size(); }

  // Holds one reader's share while it lives; with std::adopt_lock, one already taken.
  class reading {
   public:
    reading(per_reader_lock& lock, std::size_t reader) : lock_(lock), reader_(reader) {
      lock_.lock_shared(reader_);
    }
    reading(per_reader_lock& lock, std::size_t reader, std::adopt_lock_t)
        : lock_(lock), reader_(reader) {}
    ~reading() { lock_.unlock_shared(reader_); }
    reading(const reading&) = delete;
    reading& operator=(const reading&) = delete;

   private:
    per_reader_lock& lock_;
    const std::size_t reader_;
  };

 private:
  struct alignas(64) share {
    std::shared_mutex mutex;
  };
  std::vector<share> shares_;
};

}  // namespace engine
