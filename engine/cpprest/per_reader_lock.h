// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// This lock lives here, beside its one user, the listener table, which every request reads to
// find its listener while listeners come and go; it knows nothing of the library and moves down
// should another layer need it.
//
// A read-write lock for data that many threads read on every request and that changes rarely:
// each reader has a flag of its own, on a cache line of its own, so that readers on different
// threads write nothing in common; a writer raises one flag that readers only read, and waits
// until no reader's flag is up. Readers are numbered from 0 to the count given at construction;
// two threads that read at once must use different numbers, and a thread must not take its own
// share twice. Writers take turns.
//
// Waiting is polling: readers wait only while a writer changes the data, and a writer waits for
// the readers that are inside, which may be running a request's handler; both are rare, and a
// writer rechecks every millisecond at most.
//
// Thread-safe, as above. Construction throws std::bad_alloc; lock_shared throws
// std::out_of_range for a reader number beyond the count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace engine {

class per_reader_lock {
 public:
  explicit per_reader_lock(std::size_t readers);

  void lock_shared(std::size_t reader);
  void unlock_shared(std::size_t reader) {
    shares_[reader].reading.store(false, std::memory_order_release);
  }

  // Waits until no reader is inside, and keeps every reader out until unlock.
  void lock();
  // As lock, but gives up once `limit` has passed: then returns false, holding nothing, with
  // the readers still inside left there.
  bool try_lock_until(std::chrono::steady_clock::time_point limit);
  void unlock();

  // Whether `reader` holds its share at this moment.
  bool held_by(std::size_t reader) const { return shares_.at(reader).reading.load(); }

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
    std::atomic<bool> reading{false};
  };
  std::vector<share> shares_;
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace engine
