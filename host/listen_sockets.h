// --listen ADDRESS:PORT: listening sockets the host opens itself and hands to the engine the way
// systemd hands over a socket unit's (LISTEN_FDS, descriptor 3 on), so that the module, which
// asks for every interface, serves only these addresses.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A malformed address, a port that is not the module's, or sockets handed over already.
struct listen_setup_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An address that cannot be listened on (taken, not this machine's); names it and the reason.
struct listen_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The host's copies of the sockets it handed over; closed when it goes.
class listen_sockets {
 public:
  listen_sockets() = default;
  // Listens on each of `addresses` ("127.0.0.1:30001", "[::1]:30001", "[::]:30001" for every
  // interface) and hands the sockets over for the engine. Build it before any other descriptor
  // is opened beyond the standard three. `module_port_origin` says where `module_port` came
  // from, for the error when an address has another port. Throws listen_setup_error or
  // listen_error.
  listen_sockets(const std::vector<std::string>& addresses, std::optional<unsigned> module_port,
                 const std::string& module_port_origin);
  ~listen_sockets() { close(); }
  listen_sockets(const listen_sockets&) = delete;
  listen_sockets& operator=(const listen_sockets&) = delete;
  listen_sockets(listen_sockets&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
  listen_sockets& operator=(listen_sockets&& other) noexcept {
    if (this != &other) {
      close();
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }

  // Closes the host's copies, so that the sockets close once the engine closes its own: on a
  // stop, new clients are then refused at once.
  void close();

 private:
  int count_ = 0;
};

}  // namespace host
