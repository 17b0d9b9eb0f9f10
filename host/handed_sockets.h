// Listening sockets handed to the host from descriptor 3 on (LISTEN_FDS, LISTEN_FDNAMES): by a
// systemd socket unit, or by the host itself for --listen. The engine serves those on the
// module's port through descriptors of its own; the host says what it was given, tells whether
// the engine took each one (a socket nobody serves would queue clients that are never answered),
// and keeps its own copies until the service stops.
#pragma once

#include "actors/log.h"

#include <string>
#include <utility>
#include <vector>

namespace host {

struct handed_socket {
  int descriptor = -1;
  std::string name;     // from LISTEN_FDNAMES: the socket unit's name, "listen" for --listen
  std::string address;  // "[::]:30000", "127.0.0.1:30001"; empty when not a listening TCP socket
  unsigned port = 0;    // the port it is bound to, when a listening TCP socket
};

class handed_sockets {
 public:
  handed_sockets() = default;
  // The descriptors LISTEN_FDS names for this process (none without it); the environment stays,
  // for the engine. With `owned`, close() closes them (those of a socket unit); --listen's own
  // sockets are closed by their owner.
  explicit handed_sockets(bool owned);
  ~handed_sockets() { close(); }
  handed_sockets(const handed_sockets&) = delete;
  handed_sockets& operator=(const handed_sockets&) = delete;

  bool empty() const { return sockets_.empty(); }
  // The socket units' names, joined by ", ".
  std::string names() const;

  // The listening TCP sockets that no other descriptor of this process refers to: those the
  // engine did not take. Call once the module has started.
  std::vector<handed_socket> unserved() const;
  // One line for each descriptor: info for a listening TCP socket that is served, a warning for
  // anything else (left alone).
  std::vector<std::pair<actors::log_level, std::string>> describe() const;

  // Closes the host's copies (when owned), so that the sockets close with the engine's own
  // descriptors unless their socket unit still holds them: on a stop with the socket unit stopped
  // first, the clients the engine took in are answered and new ones are refused, none is queued
  // to be reset. Idempotent.
  void close();

 private:
  std::vector<handed_socket> sockets_;
  bool owned_ = false;
};

}  // namespace host
