/*
 * Keeps the descriptors received from systemd or from --listen, and classifies each one once, on
 * receipt: a non-empty address marks a listening TCP socket, and the later steps go by that mark.
 * The sockets are first offered to the engine; after it has started, a search of the process's
 * open descriptors for a second reference to the same socket shows which ones it took. Closing
 * withdraws the offer and ends the object's hold on them.
 */
#include "handed_sockets.h"

#include "engine/net/socket_address.h"
#include "engine/net/socket_handover.h"

#include <systemd/sd-daemon.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace host {
namespace {

// "127.0.0.1:30001" or "[::1]:30001", and the port.
std::pair<std::string, unsigned> address_of(int fd) {
  const std::optional<engine::net::endpoint> bound = engine::net::bound_address(fd);
  // The "?" keeps the address non-empty, so a listening socket whose address can't be read still
  // counts as one.
  if (!bound) return {"?", 0};
  return {engine::net::to_string(*bound), bound->port()};
}

bool is_listening_tcp(int fd) {
  // AF_UNSPEC accepts IPv4 and IPv6, 1 requires a listening socket and port 0 matches any port.
  // Errors come back negative, hence the test for more than 0.
  return sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0;
}

// sd_listen_fds_with_names gives a malloc'd array of malloc'd names.
struct names_deleter {
  // The array's length, which the deleter needs to free each name before the array itself.
  int count;
  void operator()(char** names) const {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
};

// Every descriptor this process has open: from /proc/self/fd, else (no /proc) by asking each
// number up to the open-file limit.
std::vector<int> open_descriptors() {
  std::vector<int> open;
  if (DIR* const listing = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor appears in it too, but is closed before the result is used.
    const int own = ::dirfd(listing);
    while (const dirent* const entry = ::readdir(listing)) {
      // Skips "." and "..".
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) open.push_back(fd);
    }
    ::closedir(listing);
    return open;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Without a limit the probing still needs an end: 1 << 20 is 1048576 numbers.
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  for (rlim_t fd = 0; fd < last; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) open.push_back(static_cast<int>(fd));
  }
  return open;
}

// Whether another descriptor of this process refers to the socket `fd` refers to (the engine
// serves a socket through a duplicate of its own): the same inode of the socket file system.
bool another_descriptor_refers_to(int fd) {
  struct stat socket {};
  if (::fstat(fd, &socket) != 0) return false;
  for (const int other : open_descriptors()) {
    struct stat candidate {};
    // Inode numbers are unique only within one file system, so the device must match too.
    // Duplicates of a descriptor share both.
    if (other != fd && ::fstat(other, &candidate) == 0 && candidate.st_dev == socket.st_dev &&
        candidate.st_ino == socket.st_ino) {
      return true;
    }
  }
  return false;
}

handed_socket describe_socket(int descriptor, const std::string& name) {
  handed_socket socket;
  socket.descriptor = descriptor;
  socket.name = name;
  if (is_listening_tcp(descriptor)) std::tie(socket.address, socket.port) = address_of(descriptor);
  return socket;
}

}  // namespace

handed_sockets handed_sockets::from_service_manager() {
  handed_sockets handed;
  handed.owned_ = true;
  char** raw_names = nullptr;
  // The 1 removes the variables. A negative count is an error and 0 means nothing was passed; both
  // give an empty set.
  const int count = sd_listen_fds_with_names(1, &raw_names);
  if (count <= 0) return handed;
  // Frees the names on every way out, also when a push_back throws; describe_socket copies each
  // into a string first.
  const std::unique_ptr<char*, names_deleter> names(raw_names, names_deleter{count});
  for (int i = 0; i < count; ++i) {
    const char* const name = names && names.get()[i] ? names.get()[i] : "unknown";
    // Passed descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: a count of 2 gives
    // 3 and 4.
    handed.sockets_.push_back(describe_socket(SD_LISTEN_FDS_START + i, name));
  }
  return handed;
}

// Leaves owned_ false, so that close() forgets these descriptors without closing them.
handed_sockets handed_sockets::from_listen(const std::vector<int>& descriptors) {
  handed_sockets handed;
  for (const int fd : descriptors) handed.sockets_.push_back(describe_socket(fd, "listen"));
  return handed;
}

// The source ends up empty, so its destructor neither closes the descriptors now held here nor
// withdraws an offer made for them.
handed_sockets::handed_sockets(handed_sockets&& other) noexcept
    : sockets_(std::move(other.sockets_)), owned_(other.owned_) {
  other.sockets_.clear();
}

handed_sockets& handed_sockets::operator=(handed_sockets&& other) noexcept {
  // On self-assignment close() would drop the very sockets to be kept.
  if (this != &other) {
    close();
    sockets_ = std::move(other.sockets_);
    owned_ = other.owned_;
    other.sockets_.clear();
  }
  return *this;
}

void handed_sockets::offer_to_engine() const {
  std::vector<int> listening;
  for (const handed_socket& socket : sockets_) {
    // Other descriptors are never offered; describe() warns of them.
    if (!socket.address.empty()) listening.push_back(socket.descriptor);
  }
  engine::net::offer_listening_sockets(std::move(listening));
}

std::string handed_sockets::names() const {
  std::vector<std::string> seen;
  std::string joined;
  for (const handed_socket& socket : sockets_) {
    // Sockets that share a name are listed once, in order of first appearance: "web", "web",
    // "admin" gives "web, admin".
    if (std::find(seen.begin(), seen.end(), socket.name) != seen.end()) continue;
    seen.push_back(socket.name);
    joined += (joined.empty() ? "" : ", ") + socket.name;
  }
  return joined;
}

std::vector<handed_socket> handed_sockets::unserved() const {
  std::vector<handed_socket> left;
  for (const handed_socket& socket : sockets_) {
    // Looked up afresh on each call, so the answer holds for that moment: before the engine has
    // duplicated a socket, it counts as unserved.
    if (!socket.address.empty() && !another_descriptor_refers_to(socket.descriptor)) {
      left.push_back(socket);
    }
  }
  return left;
}

std::vector<std::pair<actors::log_level, std::string>> handed_sockets::describe() const {
  std::vector<std::pair<actors::log_level, std::string>> lines;
  for (const handed_socket& socket : sockets_) {
    if (socket.address.empty()) {
      lines.emplace_back(actors::log_level::warning,
                         "descriptor " + std::to_string(socket.descriptor) + " handed over (" +
                             socket.name + ") is not a listening TCP socket: left alone");
    } else if (another_descriptor_refers_to(socket.descriptor)) {
      // A listening socket without a second descriptor gets no line here; unserved() returns it.
      lines.emplace_back(actors::log_level::info, "listening socket handed over (" + socket.name +
                                                      ") on " + socket.address +
                                                      ": the module's port, served there");
    }
  }
  return lines;
}

void handed_sockets::close() {
  // Withdrawn before the descriptors close, since the system may reuse a closed number for
  // something else. An empty set skips this, so a repeated call or a moved-from object leaves
  // another's offer alone.
  if (!sockets_.empty()) engine::net::withdraw_listening_sockets();
  if (owned_) {
    for (const handed_socket& socket : sockets_) ::close(socket.descriptor);
  }
  sockets_.clear();
}

}  // namespace host
