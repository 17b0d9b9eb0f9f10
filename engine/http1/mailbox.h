// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Work for a session's thread (its worker's event loop) from other threads: a reply that comes
// from elsewhere is posted here. It outlives the event loop's owner, so that a late reply finds
// it closed rather than gone.
// Thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <shared_mutex>

namespace engine {

class mailbox {
 public:
  explicit mailbox(boost::asio::io_context& context) : context_(&context) {}
  // Queues `work` on the loop; drops it once the mailbox is closed.
  void post(std::function<void()> work);
  void close();

 private:
  std::shared_mutex mutex_;
  boost::asio::io_context* context_;
};

}  // namespace engine
