// Listening sockets handed to the process by a service manager, as systemd does for socket
// activation: LISTEN_PID names this process, LISTEN_FDS counts them, the first is descriptor 3.
// The engine serves such a socket instead of binding one, through a descriptor of its own: when
// it closes that, the socket stays open for as long as the process keeps the handed-over one, so
// clients that connect while no listener accepts wait in the kernel's queue.
#pragma once

#include "net/descriptor.h"

#include <vector>

namespace engine {

// The handed-over descriptors that are listening TCP sockets, in order; empty when none were
// handed to this process. The variables are left as they are, for the next listener.
std::vector<int> inherited_listening_sockets();

// A descriptor of its own (closed by the caller) on each handed-over listening socket bound to
// `port`, whatever its address (a socket unit may listen on 127.0.0.1 and [::1] at that port),
// in the order handed over; empty when there is none.
std::vector<unique_descriptor> inherited_sockets_for(unsigned short port);

}  // namespace engine
