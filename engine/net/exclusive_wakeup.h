// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A wait in an event loop that listening sockets end for one waiting loop at a time, not for
// every loop waiting on them: each socket goes into the loop's own epoll set (Asio's reactor's)
// as EPOLLEXCLUSIVE, standing for a descriptor of the wake-up's that the loop waits on. A nested
// epoll set cannot do that: the kernel wakes every loop that waits on one, since none waits on
// it directly. So a new client wakes one idle worker, as nginx's workers are woken, not all.
// This needs the epoll set and the descriptor state of Boost 1.74's reactor, reached as below (a
// Boost whose reactor differs fails to compile here).
// Thread-safety: `add` and `remove` from any thread; the rest on the loop's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace engine {

namespace detail {
// The descriptor the loop waits on, with the reactor's state for it at hand.
class waited_descriptor : public boost::asio::posix::stream_descriptor {
 public:
  using boost::asio::posix::stream_descriptor::stream_descriptor;
  void* reactor_state();
};
}  // namespace detail

class exclusive_wakeup {
 public:
  // Throws boost::system::system_error, with the system's reason, when it cannot be made.
  explicit exclusive_wakeup(boost::asio::io_context& context);

  // Each new client on `listening` ends the wait of one loop waiting on it (of those whose
  // wake-ups it was added to). Returns the errno when the socket cannot be added, else 0.
  int add(int listening) const;
  // `listening` wakes this wait no more. Call it before closing the socket.
  void remove(int listening) const;

  // Calls handler(error) once a socket that was added may have a client, or on cancel()
  // (error: operation_aborted). A client that comes while no wait is pending ends no wait.
  template <typename Handler>
  void async_wait(Handler&& handler) {
    waited_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       std::forward<Handler>(handler));
  }
  void cancel();

 private:
  // An eventfd that is never written: a descriptor of Asio's, with a state in the reactor that
  // the sockets' entries name.
  detail::waited_descriptor waited_;
  int reactor_set_ = -1;
  void* state_ = nullptr;
};

}  // namespace engine
