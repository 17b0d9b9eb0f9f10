#include "accepting_socket.h"

#include <pplx/threadpool.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace service {
namespace {

bool is_ipv4_listener_on(int fd, int port) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
    return false;
  }
  sockaddr_in address{};
  length = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.sin_family == AF_INET && ntohs(address.sin_port) == port;
}

std::optional<int> find_listening_socket(int port) {
  const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(opendir("/proc/self/fd"), closedir);
  if (!descriptors) return std::nullopt;
  while (const dirent* entry = readdir(descriptors.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && is_ipv4_listener_on(static_cast<int>(fd), port)) {
      return static_cast<int>(fd);
    }
  }
  return std::nullopt;
}

// A non-blocking listening socket in the abstract Unix namespace, with a name the kernel picks:
// accept on it finds nothing (EAGAIN) rather than failing, so the library's pending accept simply
// waits until close cancels it.
int make_inert_listener() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding only the address family asks the kernel for a fresh abstract name.
  const sockaddr_un address{AF_UNIX, {}};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
      listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Handlers run in the order they were queued, so once this one has run, every accept handler
// queued before it has started.
void wait_for_queued_handlers() {
  std::promise<void> reached;
  crossplat::threadpool::shared_instance().service().post([&reached] { reached.set_value(); });
  reached.get_future().wait();
}

}  // namespace

void stop_accepting(int port) {
  const std::optional<int> listening = find_listening_socket(port);
  if (!listening) return;
  const int inert = make_inert_listener();
  if (inert < 0) return;
  // dup3 swaps the file behind the library's descriptor in one step: the old socket is closed,
  // which releases the port and drops it from the library's event loop.
  dup3(inert, *listening, O_CLOEXEC);
  close(inert);
  wait_for_queued_handlers();
}

}  // namespace service
