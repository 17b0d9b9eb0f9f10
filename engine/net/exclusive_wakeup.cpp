// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A wait that listening sockets end for one loop at a time.
#include "net/exclusive_wakeup.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/system/system_error.hpp>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#if !defined(BOOST_ASIO_HAS_EPOLL)
#error "the engine waits through Asio's epoll reactor"
#endif

namespace engine {
namespace {

namespace asio_detail = boost::asio::detail;

// The reactor keeps its epoll set and each descriptor's state to itself. An explicit
// instantiation may name private members (the standard exempts it from access checks), and
// hands them out through a friend found by its tag.
template <typename Tag, typename Tag::type Member>
struct reach {
  friend typename Tag::type member_of(Tag) { return Member; }
};

struct reactor_epoll_set {
  using type = int asio_detail::epoll_reactor::*;
  friend type member_of(reactor_epoll_set);
};
template struct reach<reactor_epoll_set, &asio_detail::epoll_reactor::epoll_fd_>;

struct descriptor_reactor_state {
  using type = asio_detail::epoll_reactor::per_descriptor_data
      asio_detail::reactive_descriptor_service::implementation_type::*;
  friend type member_of(descriptor_reactor_state);
};
template struct reach<descriptor_reactor_state,
                      &asio_detail::reactive_descriptor_service::implementation_type::reactor_data_>;

[[noreturn]] void refuse(int error, const char* step) {
  throw boost::system::system_error(error, boost::system::system_category(),
                                    std::string("cannot make a worker's wait for new clients (") +
                                        step + ")");
}

}  // namespace

void* detail::waited_descriptor::reactor_state() {
  return impl_.get_implementation().*member_of(descriptor_reactor_state{});
}

exclusive_wakeup::exclusive_wakeup(boost::asio::io_context& context) : waited_(context) {
  const int never_written = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (never_written < 0) refuse(errno, "eventfd");
  boost::system::error_code error;
  waited_.assign(never_written, error);
  if (error) {
    ::close(never_written);
    refuse(error.value(), "its descriptor in the event loop");
  }
  reactor_set_ = boost::asio::use_service<asio_detail::reactor>(context).*
                 member_of(reactor_epoll_set{});
  state_ = waited_.reactor_state();
}

// Edge-triggered, as the reactor's own entries: each new client is one wake-up.
int exclusive_wakeup::add(int listening) const {
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  interest.data.ptr = state_;
  return ::epoll_ctl(reactor_set_, EPOLL_CTL_ADD, listening, &interest) == 0 ? 0 : errno;
}

void exclusive_wakeup::remove(int listening) const {
  ::epoll_ctl(reactor_set_, EPOLL_CTL_DEL, listening, nullptr);
}

void exclusive_wakeup::cancel() {
  boost::system::error_code ignored;
  waited_.cancel(ignored);
}

}  // namespace engine
