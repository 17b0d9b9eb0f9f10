// The listening sockets the host hands to the engine (engine/socket_handover.h): a systemd socket
// unit's (LISTEN_FDS, LISTEN_FDNAMES, read here and nowhere else), or those --listen opened. The
// engine serves those on the module's port through descriptors of its own; the host says what it
// was given, tells whether the engine took each one (a socket nobody serves would queue clients
// that are never answered), and keeps its own copies until the service stops.
// Not thread-safe: the host's main thread uses it.
#pragma once

#include "actors/log.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct handed_socket {
  int descriptor = -1;
  std::string name;     // the socket unit's name (LISTEN_FDNAMES), "listen" for --listen
  std::string address;  // "[::]:30000", "127.0.0.1:30001"; empty when not a listening TCP socket
  unsigned port = 0;    // the port it is bound to, when a listening TCP socket
};

class handed_sockets {
 public:
  handed_sockets() = default;
  // The descriptors systemd handed to this process (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES; none
  // without them), which close() closes. The variables are removed, so that nothing else reads
  // them (nor a process the module starts).
  static handed_sockets from_service_manager();
  // The sockets --listen opened (`descriptors`), named "listen"; their owner closes them.
  static handed_sockets from_listen(const std::vector<int>& descriptors);
  ~handed_sockets() { close(); }
  handed_sockets(const handed_sockets&) = delete;
  handed_sockets& operator=(const handed_sockets&) = delete;
  handed_sockets(handed_sockets&& other) noexcept;
  handed_sockets& operator=(handed_sockets&& other) noexcept;

  // Offers the listening TCP sockets to the engine, which serves those on its listeners' ports.
  // Call before the module starts.
  void offer_to_engine() const;

  bool empty() const { return sockets_.empty(); }
  std::size_t size() const { return sockets_.size(); }
  // The socket units' names, joined by ", ".
  std::string names() const;

  // The listening TCP sockets that no other descriptor of this process refers to: those the
  // engine did not take. Call once the module has started.
  std::vector<handed_socket> unserved() const;
  // One line for each descriptor: info for a listening TCP socket that is served, a warning for
  // anything else (left alone).
  std::vector<std::pair<actors::log_level, std::string>> describe() const;

  // Withdraws the offer, and closes the host's copies (a socket unit's), so that the sockets close with the engine's own
  // descriptors unless their socket unit still holds them: on a stop with the socket unit stopped
  // first, the clients the engine took in are answered and new ones are refused, none is queued
  // to be reset. Idempotent.
  void close();

 private:
  std::vector<handed_socket> sockets_;
  bool owned_ = false;
};

}  // namespace host
