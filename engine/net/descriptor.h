// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A file descriptor that is closed when its owner goes, also when the owner's constructor throws
// after it was opened.
// Move-only; not thread-safe (one owner).
#pragma once

#include <unistd.h>

#include <utility>

namespace engine {

class unique_descriptor {
 public:
  explicit unique_descriptor(int fd = -1) : fd_(fd) {}
  ~unique_descriptor() { reset(); }
  unique_descriptor(unique_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_descriptor& operator=(unique_descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace engine
