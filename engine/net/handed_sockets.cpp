// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The handed-over sockets of a port.
#include "net/handed_sockets.h"

#include "engine/net/socket_address.h"
#include "engine/net/socket_handover.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace engine {
namespace {

bool is_listening_tcp_socket(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

}  // namespace

std::vector<unique_descriptor> handed_sockets_for(unsigned short port) {
  std::vector<unique_descriptor> sockets;
  for (const int fd : net::offered_listening_sockets()) {
    if (!is_listening_tcp_socket(fd)) continue;
    const std::optional<net::endpoint> bound = net::bound_address(fd);
    if (!bound || bound->port() != port) continue;
    unique_descriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.valid()) sockets.push_back(std::move(own));
  }
  return sockets;
}

}  // namespace engine
