// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// An accepted socket's first read, left to epoll's report (see accepted_socket.h).
#include "net/accepted_socket.h"

#if !defined(BOOST_ASIO_HAS_EPOLL)
#error "the engine waits through Asio's epoll reactor"
#endif

namespace engine::detail {
namespace {

namespace asio_detail = boost::asio::detail;
using reactor = asio_detail::epoll_reactor;

// Boost 1.74's reactor keeps, for each descriptor, whether to try each kind of operation at once;
// an explicit instantiation may name that private member (a Boost whose reactor differs fails to
// compile here).
template <typename Tag, typename Tag::type Member>
struct reach {
  friend typename Tag::type member_of(Tag) { return Member; }
};

struct tries_at_once {
  using type = bool (reactor::descriptor_state::*)[reactor::max_ops];
  friend type member_of(tries_at_once);
};
template struct reach<tries_at_once, &reactor::descriptor_state::try_speculative_>;

}  // namespace

// Asio sets the flag again with each report of the socket and tries the read then, having queued
// it meanwhile without a system call.
void read_once_reported(reactor::per_descriptor_data reactor_data) {
  if (reactor_data == nullptr) return;
  (reactor_data->*member_of(tries_at_once{}))[reactor::read_op] = false;
}

}  // namespace engine::detail
