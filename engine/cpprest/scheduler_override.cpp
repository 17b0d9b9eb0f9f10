// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The host side of the workers' schedulers.
#include "cpprest/scheduler_override.h"

#include <pplx/pplx.h>

#include <dlfcn.h>

#include <memory>

namespace {

using ambient_lookup = std::shared_ptr<pplx::scheduler_interface> (*)();

// The library's own definition, behind this executable's in the lookup order. Looked up on the
// first call: the executable links the library, so it is loaded before anything runs.
ambient_lookup library_lookup() {
  static const auto found = reinterpret_cast<ambient_lookup>(
      ::dlsym(RTLD_NEXT, "_ZN4pplx21get_ambient_schedulerEv"));
  return found;
}

std::shared_ptr<pplx::scheduler_interface> library_ambient_scheduler() {
  if (const ambient_lookup lookup = library_lookup()) return lookup();
  // Not reachable with the library linked; a scheduler of the library's default kind keeps
  // tasks running if it ever is (the library does the same once its global is destroyed).
  return std::make_shared<pplx::default_scheduler_t>();
}

// pplx's interface has no virtual destructor: the shared pointer deletes it as this type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class forwarding_scheduler final : public pplx::scheduler_interface {
 public:
  explicit forwarding_scheduler(std::shared_ptr<pplx::scheduler_interface> to)
      : to_(std::move(to)) {}
  void schedule(pplx::TaskProc_t procedure, void* parameter) override {
    to_->schedule(procedure, parameter);
  }

 private:
  const std::shared_ptr<pplx::scheduler_interface> to_;
};
#pragma GCC diagnostic pop

// Copied only by its own thread: its reference count stays in that thread's cache.
thread_local std::shared_ptr<pplx::scheduler_interface> this_threads_scheduler;

}  // namespace

namespace pplx {

std::shared_ptr<scheduler_interface> get_ambient_scheduler() {
  if (this_threads_scheduler) return this_threads_scheduler;
  return library_ambient_scheduler();
}

}  // namespace pplx

pplx::scheduler_interface* hello_engine_thread_scheduler(bool wanted) {
  if (!wanted) {
    this_threads_scheduler.reset();
    return nullptr;
  }
  if (!this_threads_scheduler) {
    this_threads_scheduler = std::make_shared<forwarding_scheduler>(library_ambient_scheduler());
  }
  return this_threads_scheduler.get();
}
