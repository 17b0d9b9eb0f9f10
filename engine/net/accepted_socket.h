// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A client socket that accept4 made non-blocking, handed to Asio as such. Asio cannot tell the
// mode of a descriptor it is given and sets it again (an ioctl per connection) before its first
// operation; here it is told, through its socket's implementation state, which Boost 1.74's
// reactive sockets keep as below (a Boost whose sockets differ fails to compile here).
// Not thread-safe: the socket is its caller's, on `context`'s thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

namespace detail {
class non_blocking_socket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::socket;
  void note_non_blocking() {
    impl_.get_implementation().state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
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
  if (!error) socket.note_non_blocking();
  return std::move(socket);
}

}  // namespace engine
