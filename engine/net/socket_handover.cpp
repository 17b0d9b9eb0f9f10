// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The list of listening sockets the host offers the engine.
#include "engine/net/socket_handover.h"

#include <mutex>
#include <utility>

namespace engine::net {
namespace {

std::mutex offered_mutex;
std::vector<int> offered;

}  // namespace

void offer_listening_sockets(std::vector<int> descriptors) {
  const std::lock_guard<std::mutex> lock(offered_mutex);
  offered = std::move(descriptors);
}

void withdraw_listening_sockets() {
  const std::lock_guard<std::mutex> lock(offered_mutex);
  offered.clear();
}

std::vector<int> offered_listening_sockets() {
  const std::lock_guard<std::mutex> lock(offered_mutex);
  return offered;
}

}  // namespace engine::net
