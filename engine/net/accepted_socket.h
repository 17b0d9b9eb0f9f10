// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A client socket that accept4 made non-blocking, handed to Asio as what it is. Given a
// descriptor (its own accept's too), Asio cannot tell its mode and sets it again before its first
// operation (an ioctl per connection), and takes it for a possible duplicate, which it takes out
// of its epoll set before closing (an epoll_ctl per connection), as closing the only descriptor
// of a socket does by itself. Here it is told both, through its socket's implementation state,
// which Boost 1.74's reactive sockets keep as below (a Boost whose sockets differ fails to
// compile here). Should the socket outlive its close after all (a module's child between fork
// and exec holds every descriptor), its stale entry can only wake Asio for nothing: each
// operation tries the socket and waits again when it finds nothing.
// Its first read is not tried at once, as Asio tries each read: a new client's request has often
// not arrived when it is accepted, and such a read found nothing, a system call for naught. It
// waits for epoll's report instead, which comes at once when the request is there already (epoll
// reports a socket that is readable as it joins the set). From then on reads are tried at once.
// Not thread-safe: the socket is its caller's, on `context`'s thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

namespace detail {
// Makes the next read of the socket whose reactor state is `reactor_data` wait for epoll's report
// (net/accepted_socket.cpp).
void read_once_reported(boost::asio::detail::reactor::per_descriptor_data reactor_data);

class non_blocking_socket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::socket;
  void note_accepted_here() {
    namespace ops = boost::asio::detail::socket_ops;
    ops::state_type& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
    read_once_reported(impl_.get_implementation().reactor_data_);
  }
};
}  // namespace detail

// `descriptor`, non-blocking already, as a socket of `context`; on `error` it is not taken
// (the caller still owns and closes it).
inline boost::asio::ip::tcp::socket adopt_accepted_socket(boost::asio::io_context& context,
                                                          boost::asio::ip::tcp protocol,
                                                          int descriptor,
                                                          boost::system::error_code& error) {
  detail::non_blocking_socket socket(context);
  socket.assign(protocol, descriptor, error);
  if (!error) socket.note_accepted_here();
  return std::move(socket);
}

}  // namespace engine
