// Where the log's bytes go. Each destination takes bytes from the log's one writer thread; none is
// called from two threads at once. No call blocks for long: a destination that stops reading (a
// pipe nobody drains, a stuck journal) makes `write_some` take nothing, and the writer decides how
// long to wait for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace actors::log {

class destination {
 public:
  struct outcome {
    std::size_t taken = 0;  // bytes written
    int error = 0;          // 0, EAGAIN when nothing fits now, or the system's reason
  };
  virtual ~destination() = default;
  // Writes what of `bytes` the destination takes without waiting.
  virtual outcome write_some(std::string_view bytes) = 0;
  // Waits up to `limit` for room; returns at once when the destination never makes one wait.
  virtual void wait_for_room(std::chrono::milliseconds limit) = 0;
  // What the destination is, for messages: "standard error" or the file's path.
  virtual std::string name() const = 0;
};

// A file descriptor: standard error, or a file that it owns. A regular file is written with
// write(2) as it is; a pipe, socket or terminal through a non-blocking handle of its own (a second
// open of the same pipe, or send with MSG_DONTWAIT), so that the descriptor's mode, which other
// processes share, is left as it is.
class descriptor_destination final : public destination {
 public:
  // Appends to the file at `path`, creating it when missing; throws std::runtime_error naming the
  // path and the system's reason when it cannot.
  static std::unique_ptr<descriptor_destination> open_file(const std::string& path);
  static std::unique_ptr<descriptor_destination> standard_error();

  // How `fd` is written: a regular file as it is; a non-blocking pipe or terminal; a socket.
  enum class kind { file, stream, socket };
  // Writes to `fd`, and closes it when destroyed if `owned`.
  descriptor_destination(int fd, bool owned, kind how, std::string name)
      : fd_(fd), owned_(owned), kind_(how), name_(std::move(name)) {}
  ~descriptor_destination() override;
  descriptor_destination(const descriptor_destination&) = delete;
  descriptor_destination& operator=(const descriptor_destination&) = delete;

  outcome write_some(std::string_view bytes) override;
  void wait_for_room(std::chrono::milliseconds limit) override;
  std::string name() const override { return name_; }

 private:

  int fd_;
  bool owned_;
  kind kind_;
  std::string name_;
};

// Keeps the lines in memory, for tests.
class memory_destination final : public destination {
 public:
  outcome write_some(std::string_view bytes) override;
  void wait_for_room(std::chrono::milliseconds) override {}
  std::string name() const override { return "memory"; }
  // The lines so far, without line ends. Thread-safe.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace actors::log
