// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// Work for a session's thread from other threads.
#include "http1/mailbox.h"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace engine {

void mailbox::post(std::function<void()> work) {
  std::shared_lock lock(mutex_);
  if (context_ != nullptr) boost::asio::post(*context_, std::move(work));
}

void mailbox::close() {
  std::unique_lock lock(mutex_);
  context_ = nullptr;
}

}  // namespace engine
