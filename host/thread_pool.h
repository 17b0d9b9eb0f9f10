// The HTTP library's thread pool, which the host sizes before it loads a module.
#pragma once

namespace host {

// Threads that the pool gets when the command line does not say: see the README's figures.
constexpr unsigned default_pool_threads = 4;

// Creates cpprestsdk's shared thread pool with `threads` threads. Must come before anything
// uses the pool, so before the module is loaded; throws std::exception when it is too late.
void start_http_thread_pool(unsigned threads);

}  // namespace host
