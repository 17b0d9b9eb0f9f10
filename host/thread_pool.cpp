/*
 * Forwards the count unchanged to cpprestsdk; its exceptions reach the caller.
 */
#include "thread_pool.h"

#include <pplx/threadpool.h>

namespace host {

void start_http_thread_pool(unsigned threads) {
  crossplat::threadpool::initialize_with_threads(threads);
}

}  // namespace host
