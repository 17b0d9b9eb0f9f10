// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The listening sockets the host handed over (see engine/socket_handover.h), as the engine serves
// them: instead of binding one, through a descriptor of its own. When it closes that, the socket
// stays open for as long as the host keeps its own, so clients that connect while no listener
// accepts wait in the kernel's queue. Thread-safe (it reads the host's offer under its lock);
// throws nothing.
#pragma once

#include "net/descriptor.h"

#include <vector>

namespace engine {

// A descriptor of its own (closed by the caller) on each handed-over listening TCP socket bound
// to `port`, whatever its address (a socket unit may listen on 127.0.0.1 and [::1] at that port),
// in the order handed over; empty when there is none. Anything else handed over is skipped.
std::vector<unique_descriptor> handed_sockets_for(unsigned short port);

}  // namespace engine
