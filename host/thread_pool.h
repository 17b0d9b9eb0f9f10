// The HTTP library's own thread pool, which the host sizes before it loads a module. With the
// module's engine serving the requests on threads of its own, the pool only runs the library's
// listener open and close work, so it stays small.
#pragma once

namespace host {

// Two, not one: the library's close of a listener waits on the pool for work of its own.
constexpr unsigned library_pool_threads = 2;

// Creates cpprestsdk's shared thread pool with `threads` threads. Must come before anything
// uses the pool, so before the module is loaded; throws std::exception when it is too late.
void start_http_thread_pool(unsigned threads);

}  // namespace host
