/*
 * Opens the --listen addresses as bound, listening stream sockets, all of them or none. The
 * constructor takes each address through parse, the port check and open_listening before it looks
 * at the next, and keeps the descriptors in address order. A bad command line surfaces as
 * listen_setup_error, a refusal by the system as listen_error, which main turns into different
 * exit codes.
 */
#include "listen_sockets.h"

#include "engine/net/socket_address.h"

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

// ADDRESS:PORT, or listen_setup_error naming `text` and what is wrong with it.
engine::net::endpoint parse(const std::string& text) {
  try {
    return engine::net::parse_socket_address(text);
  } catch (const std::invalid_argument& error) {
    throw listen_setup_error("--listen " + text + ": " + error.what());
  }
}

// A listening socket, closed on exec.
int open_listening(const std::string& text, const engine::net::endpoint& where) {
  const int family = where.protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw listen_error("cannot listen on " + text + ": " + std::strerror(errno));
  // Both options must be set before bind. This one lets a restarted host bind while old
  // connections on the port linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // [::] is every interface, IPv4 too, as the engine's own wildcard; a given address is itself.
    const int only = where.address().is_unspecified() ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw listen_error("cannot listen on " + text + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

listen_sockets::listen_sockets(const std::vector<std::string>& addresses,
                               std::size_t handed_by_service_manager,
                               std::optional<unsigned> module_port,
                               const std::string& module_port_origin) {
  // Precedes the check below because main also constructs this without --listen, when handed-over
  // sockets are fine.
  if (addresses.empty()) return;
  if (handed_by_service_manager > 0) {
    throw listen_setup_error("--listen is for when no socket is handed over, and systemd handed " +
                             std::to_string(handed_by_service_manager));
  }
  try {
    for (const std::string& text : addresses) {
      const engine::net::endpoint where = parse(text);
      // An unknown module port refuses every address.
      if (!module_port || *module_port != where.port()) {
        throw listen_setup_error("--listen " + text + ": not the module's port (" +
                                 module_port_origin + ")");
      }
      descriptors_.push_back(open_listening(text, where));
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and the vector would not close its
    // descriptors.
    close();  // no socket of a refused command line queues clients
    throw;
  }
}

void listen_sockets::close() {
  // Clearing makes a second call harmless: serve closes early, and the destructor calls this
  // again.
  for (const int fd : descriptors_) ::close(fd);
  descriptors_.clear();
}

}  // namespace host
