#include "destinations.h"

#include "actors/log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace actors::log {
namespace {

constexpr int clear_of_handed_over = 32;

// A second handle on the same pipe or terminal, in non-blocking mode. Setting O_NONBLOCK on the
// inherited descriptor instead would change it for every process that shares it (a shell, a
// service manager). -1 when it cannot be had (no /proc, or a pipe with no reader left).
int non_blocking_handle_on(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int handle = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (handle < 0 || handle >= clear_of_handed_over) return handle;
  // Descriptors from 3 on are where listening sockets are handed over (systemd's protocol); a
  // process may still place some there itself, so the log keeps clear of them.
  const int moved = ::fcntl(handle, F_DUPFD_CLOEXEC, clear_of_handed_over);
  ::close(handle);
  return moved;
}

}  // namespace

std::unique_ptr<descriptor_destination> descriptor_destination::open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat status {};
  // A named pipe or a device given as the log file is written like standard error would be.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (regular) {
    return std::make_unique<descriptor_destination>(fd, true, kind::file, path);
  }
  const int handle = non_blocking_handle_on(fd);
  if (handle >= 0) {
    ::close(fd);
    return std::make_unique<descriptor_destination>(handle, true, kind::stream, path);
  }
  return std::make_unique<descriptor_destination>(fd, true, kind::stream, path);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connects.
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
  struct stat status {};
  const bool known = ::fstat(STDERR_FILENO, &status) == 0;
  const char* name = "standard error";
  if (known && S_ISREG(status.st_mode)) {
    return std::make_unique<descriptor_destination>(STDERR_FILENO, false, kind::file, name);
  }
  if (known && S_ISSOCK(status.st_mode)) {
    return std::make_unique<descriptor_destination>(STDERR_FILENO, false, kind::socket, name);
  }
  const int handle = non_blocking_handle_on(STDERR_FILENO);
  if (handle >= 0) {
    return std::make_unique<descriptor_destination>(handle, true, kind::stream, name);
  }
  return std::make_unique<descriptor_destination>(STDERR_FILENO, false, kind::stream, name);
}

descriptor_destination::~descriptor_destination() {
  if (owned_) ::close(fd_);
}

destination::outcome descriptor_destination::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t written = 0;
    if (kind_ == kind::socket) {
      written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (kind_ == kind::stream && (::fcntl(fd_, F_GETFL) & O_NONBLOCK) == 0) {
      // No non-blocking handle could be had: write only when poll finds room, and no more than
      // the pipe takes at once, so that the write does not wait.
      pollfd room{fd_, POLLOUT, 0};
      if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return {0, EAGAIN};
      written = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    } else {
      written = ::write(fd_, bytes.data(), bytes.size());
    }
    if (written >= 0) return {static_cast<std::size_t>(written), 0};
    if (errno == EINTR) continue;
    return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
  }
}

void descriptor_destination::wait_for_room(std::chrono::milliseconds limit) {
  if (kind_ == kind::file) return;
  pollfd room{fd_, POLLOUT, 0};
  ::poll(&room, 1, static_cast<int>(limit.count()));
}

destination::outcome memory_destination::write_some(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t size = bytes.size();
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    partial_.append(bytes.substr(0, end));
    lines_.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  partial_.append(bytes);
  return {size, 0};
}

std::vector<std::string> memory_destination::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace actors::log
