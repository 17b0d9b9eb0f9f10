#include "listen_sockets.h"

#include "engine/socket_address.h"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

constexpr int backlog = 4096;
// Where the sockets wait until they are moved to descriptor 3 on: clear of anything below.
constexpr int parking_descriptor = 100;

// ADDRESS:PORT, or listen_setup_error naming `text` and what is wrong with it.
engine::net::endpoint parse(const std::string& text) {
  try {
    return engine::net::parse_socket_address(text);
  } catch (const std::invalid_argument& error) {
    throw listen_setup_error("--listen " + text + ": " + error.what());
  }
}

// A listening socket parked at a high descriptor.
int open_listening(const std::string& text, const engine::net::endpoint& where) {
  const int family = where.protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw listen_error("cannot listen on " + text + ": " + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // [::] is every interface, IPv4 too, as the engine's own wildcard; a given address is itself.
    const int only = where.address().is_unspecified() ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0 ||
      ::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    throw listen_error("cannot listen on " + text + ": " + std::strerror(error));
  }
  const int parked = ::fcntl(fd, F_DUPFD_CLOEXEC, parking_descriptor);
  ::close(fd);
  return parked;
}

}  // namespace

listen_sockets::listen_sockets(const std::vector<std::string>& addresses,
                               std::optional<unsigned> module_port,
                               const std::string& module_port_origin) {
  if (addresses.empty()) return;
  if (const int handed = sd_listen_fds(0); handed > 0) {
    throw listen_setup_error("--listen is for when no socket is handed over, and systemd handed " +
                             std::to_string(handed));
  }
  std::vector<int> parked;
  for (const std::string& text : addresses) {
    const engine::net::endpoint where = parse(text);
    if (!module_port || *module_port != where.port()) {
      throw listen_setup_error("--listen " + text + ": not the module's port (" +
                               module_port_origin + ")");
    }
    parked.push_back(open_listening(text, where));
  }
  // Nothing of the host's own is below the parking place yet (the log keeps clear of these too):
  // whatever is there was inherited by accident, as from a test runner, and is given up.
  std::string names;
  for (std::size_t i = 0; i < parked.size(); ++i) {
    const int at = SD_LISTEN_FDS_START + static_cast<int>(i);
    ::dup2(parked[i], at);  // without FD_CLOEXEC, as a service manager hands them over
    ::close(parked[i]);
    names += (i == 0 ? "" : ":") + std::string("listen");
  }
  count_ = static_cast<int>(parked.size());
  setenv("LISTEN_FDS", std::to_string(parked.size()).c_str(), 1);
  setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

void listen_sockets::close() {
  for (int i = 0; i < count_; ++i) ::close(SD_LISTEN_FDS_START + i);
  count_ = 0;
}

}  // namespace host
