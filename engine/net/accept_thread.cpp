// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The accept thread.
#include "net/accept_thread.h"

#include <exception>

namespace engine {

accept_thread::accept_thread()
    : keep_running_(boost::asio::make_work_guard(context_)), thread_([this] {
        // As a worker's loop: an exception from one handler (memory ran out) ends neither the
        // loop nor the other ports' accepting.
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception&) {
          }
        }
      }) {}

accept_thread::~accept_thread() {
  keep_running_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace engine
