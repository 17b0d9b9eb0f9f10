// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The thread that the engine's listening sockets accept on: an event loop of its own, which runs
// no listener's handler, so that accepting can be stopped from any thread (a worker whose
// handler closes a listener included) without waiting for a handler to return.
// Thread-safe as an io_context is: post to context() from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace engine {

class accept_thread {
 public:
  // Starts the thread.
  accept_thread();
  // Stops the loop and joins the thread; what was still queued on it is dropped.
  ~accept_thread();
  accept_thread(const accept_thread&) = delete;
  accept_thread& operator=(const accept_thread&) = delete;

  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::thread thread_;
};

}  // namespace engine
