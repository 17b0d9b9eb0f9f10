// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The listening sockets the host hands to the engine. The host is their one owner: it opens them
// (--listen) or receives them (a systemd socket unit's) and offers them here before it starts the
// module; the engine, linked into the module, takes a descriptor of its own on those bound to a
// port each time a listener opens on that port, so a restart in place finds them again. A shared
// library of its own, so that the host and the module it loads see one list, as they see one log.
//
// Thread-safe: every function may be called from any thread; the list is guarded by a mutex.
#pragma once

// The library exports this interface and nothing else.
#define SOCKET_HANDOVER_API __attribute__((visibility("default")))

#include <vector>

namespace engine::net {

// Replaces the offered sockets by `descriptors`, in order. The caller keeps them open for as long
// as they are offered (withdraw them before it closes them); the engine never closes them.
SOCKET_HANDOVER_API void offer_listening_sockets(std::vector<int> descriptors);

// Offers nothing any more: from now on the engine binds sockets of its own.
SOCKET_HANDOVER_API void withdraw_listening_sockets();

// The descriptors offered, in order; empty when nothing is.
SOCKET_HANDOVER_API std::vector<int> offered_listening_sockets();

}  // namespace engine::net
