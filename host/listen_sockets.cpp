#include "listen_sockets.h"

#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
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

struct listen_address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  unsigned port = 0;
};

listen_address parse(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5 ||
      text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    throw listen_setup_error("--listen " + text + ": expected ADDRESS:PORT, e.g. 127.0.0.1:30001 or [::1]:30001");
  }
  listen_address parsed;
  parsed.port = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
  if (parsed.port < 1 || parsed.port > 65535) {
    throw listen_setup_error("--listen " + text + ": the port must be from 1 to 65535");
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(parsed.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(parsed.port));
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      parsed.size = sizeof v6;
      return parsed;
    }
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(parsed.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(parsed.port));
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      parsed.size = sizeof v4;
      return parsed;
    }
  }
  throw listen_setup_error("--listen " + text +
                           ": the address must be an IPv4 address or an IPv6 one in brackets");
}

// A listening socket parked at a high descriptor.
int open_listening(const std::string& text, const listen_address& where) {
  const int family = where.storage.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw listen_error("cannot listen on " + text + ": " + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(where.storage);
  if (family == AF_INET6) {
    // [::] is every interface, IPv4 too, as the engine's own wildcard; a given address is itself.
    const int only = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.size) != 0 ||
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
    const listen_address where = parse(text);
    if (!module_port || *module_port != where.port) {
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
