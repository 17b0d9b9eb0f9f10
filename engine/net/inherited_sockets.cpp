/*
 * Turns the environment's count of handed-over sockets into a range of descriptor numbers, keeps
 * those that the kernel reports as listening TCP sockets, and duplicates the ones bound to a
 * wanted port. Nothing is cached: each call reads the environment and queries the descriptors
 * again.
 */
#include "net/inherited_sockets.h"

#include "engine/socket_address.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace engine {
namespace {

constexpr int first_handed_descriptor = 3;

// The count in LISTEN_FDS when LISTEN_PID is this process; 0 otherwise.
int handed_count() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) return 0;
  try {
    if (std::stol(pid) != static_cast<long>(::getpid())) return 0;
    const int n = std::stoi(count);
    // With a count of 2 the caller looks at descriptors 3 and 4; a count of 1024 or more is taken
    // as none.
    return n > 0 && n < 1024 ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool is_listening_tcp_socket(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return false;
  }
  // A Unix-domain stream socket passes both checks above; it has no IP address, so it is dropped
  // here.
  return net::bound_address(fd).has_value();
}

}  // namespace

std::vector<int> inherited_listening_sockets() {
  std::vector<int> sockets;
  const int count = handed_count();
  for (int fd = first_handed_descriptor; fd < first_handed_descriptor + count; ++fd) {
    if (is_listening_tcp_socket(fd)) sockets.push_back(fd);
  }
  return sockets;
}

std::vector<unique_descriptor> inherited_sockets_for(unsigned short port) {
  std::vector<unique_descriptor> sockets;
  for (const int fd : inherited_listening_sockets()) {
    const std::optional<net::endpoint> bound = net::bound_address(fd);
    if (!bound || bound->port() != port) continue;
    // The duplicate is closed on exec; if duplicating fails, the socket is left out without an
    // error.
    unique_descriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.valid()) sockets.push_back(std::move(own));
  }
  return sockets;
}

}  // namespace engine
