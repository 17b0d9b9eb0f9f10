// Where the log's bytes go. Each destination takes whole lines, in batches, from the log's one
// writer thread; none is called from two threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace actors::log {

class destination {
 public:
  virtual ~destination() = default;
  // Writes `lines` (one or more whole lines, each ending in '\n'); false when they were lost.
  virtual bool write(std::string_view lines) = 0;
};

// A file descriptor: standard error, or a file that it owns. Writes with write(2), so that what
// was written is in the system's hands at once, and a failed write costs that batch only.
class descriptor_destination final : public destination {
 public:
  // Appends to the file at `path`, creating it when missing; throws std::runtime_error naming the
  // path and the system's reason when it cannot.
  static std::unique_ptr<descriptor_destination> open_file(const std::string& path);
  static std::unique_ptr<descriptor_destination> standard_error();
  // Writes to `fd`, and closes it when destroyed if `owned`.
  descriptor_destination(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~descriptor_destination() override;
  descriptor_destination(const descriptor_destination&) = delete;
  descriptor_destination& operator=(const descriptor_destination&) = delete;

  bool write(std::string_view lines) override;

 private:
  int fd_;
  bool owned_;
};

// Whether standard error is the systemd journal: systemd sets JOURNAL_STREAM to the device and
// inode of the stream it connects, and they match those of file descriptor 2.
bool standard_error_is_the_journal();

// Keeps the lines in memory, for tests.
class memory_destination final : public destination {
 public:
  bool write(std::string_view lines) override;
  // The lines so far, without line ends. Thread-safe.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace actors::log
