#include "handed_sockets.h"

#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

namespace host {
namespace {

struct bound_address {
  std::string text;  // "127.0.0.1:30001", "[::1]:30001"
  unsigned port = 0;
};

bound_address address_of(int fd) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return {"?", 0};
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {std::string(text) + ":" + std::to_string(ntohs(v4.sin_port)), ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return {"[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port)), ntohs(v6.sin6_port)};
}

// sd_listen_fds_with_names gives a malloc'd array of malloc'd names.
struct names_deleter {
  int count;
  void operator()(char** names) const {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
};

}  // namespace

std::vector<std::pair<actors::log_level, std::string>> describe_handed_sockets(
    std::optional<unsigned> port) {
  std::vector<std::pair<actors::log_level, std::string>> lines;
  char** raw_names = nullptr;
  // 0: the variables stay, for the engine, which reads them each time a listener opens.
  const int count = sd_listen_fds_with_names(0, &raw_names);
  if (count <= 0) return lines;
  const std::unique_ptr<char*, names_deleter> names(raw_names, names_deleter{count});
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    const std::string name = names && names.get()[i] ? names.get()[i] : "unknown";
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      lines.emplace_back(actors::log_level::warning,
                         "descriptor " + std::to_string(fd) + " handed over (" + name +
                             ") is not a listening TCP socket: left alone");
      continue;
    }
    const bound_address address = address_of(fd);
    const bool the_modules = port && *port == address.port;
    lines.emplace_back(the_modules ? actors::log_level::info : actors::log_level::warning,
                       "listening socket handed over (" + name + ") on " + address.text +
                           (the_modules ? ": the module's port, served there"
                                        : ": not the module's port, left alone"));
  }
  return lines;
}

}  // namespace host
