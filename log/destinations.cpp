#include "destinations.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace actors::log {

std::unique_ptr<descriptor_destination> descriptor_destination::open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return std::make_unique<descriptor_destination>(fd, true);
}

bool standard_error_is_the_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat error_stream {};
  return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         ::fstat(STDERR_FILENO, &error_stream) == 0 &&
         static_cast<unsigned long long>(error_stream.st_dev) == device &&
         static_cast<unsigned long long>(error_stream.st_ino) == inode;
}

std::unique_ptr<descriptor_destination> descriptor_destination::standard_error() {
  return std::make_unique<descriptor_destination>(STDERR_FILENO, false);
}

descriptor_destination::~descriptor_destination() {
  if (owned_) ::close(fd_);
}

bool descriptor_destination::write(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t written = ::write(fd_, lines.data(), lines.size());
    if (written > 0) {
      lines.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EAGAIN) {
      // A descriptor inherited in non-blocking mode: wait for room, as a blocking one would.
      pollfd room{fd_, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else {
      return false;  // a full disk, a closed pipe, a closed descriptor
    }
  }
  return true;
}

bool memory_destination::write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  for (std::size_t end = lines.find('\n'); end != std::string_view::npos;
       end = lines.find('\n')) {
    lines_.emplace_back(lines.substr(0, end));
    lines.remove_prefix(end + 1);
  }
  return true;
}

std::vector<std::string> memory_destination::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace actors::log
