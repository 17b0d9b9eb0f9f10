// --listen ADDRESS:PORT: listening sockets the host opens itself and hands to the engine as it
// hands over a socket unit's (see handed_sockets.h), so that the module, which asks for every
// interface, serves only these addresses.
#pragma once

#include <cstddef>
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
  // interface), in order. `handed_by_service_manager` counts the sockets systemd handed over,
  // beside which --listen is refused; `module_port_origin` says where `module_port` came from,
  // for the error when an address has another port. Throws listen_setup_error or listen_error.
  listen_sockets(const std::vector<std::string>& addresses, std::size_t handed_by_service_manager,
                 std::optional<unsigned> module_port, const std::string& module_port_origin);
  ~listen_sockets() { close(); }
  listen_sockets(const listen_sockets&) = delete;
  listen_sockets& operator=(const listen_sockets&) = delete;
  listen_sockets(listen_sockets&& other) noexcept : descriptors_(std::move(other.descriptors_)) {
    other.descriptors_.clear();
  }
  listen_sockets& operator=(listen_sockets&& other) noexcept {
    if (this != &other) {
      close();
      descriptors_ = std::move(other.descriptors_);
      other.descriptors_.clear();
    }
    return *this;
  }

  // The listening sockets, in the order of their addresses; empty once closed.
  const std::vector<int>& descriptors() const { return descriptors_; }

  // Closes the host's copies, so that the sockets close once the engine closes its own: on a
  // stop, new clients are then refused at once.
  void close();

 private:
  std::vector<int> descriptors_;
};

}  // namespace host
