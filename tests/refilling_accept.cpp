// Preloaded into service-host by a test (LD_PRELOAD): while the file named by
// HELLO_TEST_REFILL_WHILE exists, every client accepted on a listening socket is followed at once
// by a new one that connects to that socket and leaves, so its queue never runs empty however
// fast the host accepts. A client that keeps connecting, as fast as the host can take it.
// Built without the sanitizers: their runtime intercepts accept4 behind this one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using accept4_call = int (*)(int, sockaddr*, socklen_t*, int);

bool refilling() {
  static const char* const flag = std::getenv("HELLO_TEST_REFILL_WHILE");
  struct stat seen {};
  return flag != nullptr && ::stat(flag, &seen) == 0;
}

// On loopback the handshake is over when connect returns, even on a non-blocking socket: the
// client is queued before the accept that made it returns.
void connect_and_leave(int listening) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  const int client = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client < 0) return;
  ::connect(client, reinterpret_cast<const sockaddr*>(&address), size);
  ::close(client);
}

}  // namespace

extern "C" int accept4(int listening, sockaddr* peer, socklen_t* size, int flags) {
  static const auto next = reinterpret_cast<accept4_call>(::dlsym(RTLD_NEXT, "accept4"));
  const int accepted = next(listening, peer, size, flags);
  if (accepted >= 0 && refilling()) connect_and_leave(listening);
  return accepted;
}
