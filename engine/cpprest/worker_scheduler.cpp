// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The workers' schedulers for the library's tasks.
#include "cpprest/worker_scheduler.h"

#include "cpprest/library_pin.h"
#include "cpprest/scheduler_override.h"
#include "engine/cpprest/library_version.h"
#include "http1/warnings.h"

#include <pplx/pplxtasks.h>

#include <dlfcn.h>

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace engine {
namespace {

using thread_scheduler_hook = pplx::scheduler_interface* (*)(bool);
using constructor = void (*)(pplx::task_options*);

thread_scheduler_hook host_hook() {
  return reinterpret_cast<thread_scheduler_hook>(::dlsym(RTLD_DEFAULT, HELLO_THREAD_SCHEDULER_HOOK));
}

// The library's own copy of task_options' default constructor, which `.then` runs inside the
// library: it calls get_ambient_scheduler through the library's procedure linkage table.
constructor library_task_options_constructor() {
  const std::optional<std::string> path = loaded_library_path();
  if (!path) return nullptr;
  void* const library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  const auto found = reinterpret_cast<constructor>(::dlsym(library, "_ZN4pplx12task_optionsC1Ev"));
  ::dlclose(library);  // the library stays loaded: the process holds it
  return found;
}

// On the calling thread, which has no scheduler of its own before and keeps none after.
bool library_finds_thread_scheduler(thread_scheduler_hook hook, constructor make_options) {
  pplx::scheduler_interface* const own = hook(true);
  alignas(pplx::task_options) unsigned char storage[sizeof(pplx::task_options)];
  auto* const options = reinterpret_cast<pplx::task_options*>(storage);
  make_options(options);
  const bool found = options->get_scheduler().get() == own;
  options->~task_options();
  hook(false);
  return found;
}

// Why worker threads cannot have schedulers of their own; nothing when they can.
std::optional<std::string> reason_unavailable() {
  const thread_scheduler_hook hook = host_hook();
  if (hook == nullptr) {
    return std::string("the host's executable does not provide ") + HELLO_THREAD_SCHEDULER_HOOK;
  }
  const constructor make_options = library_task_options_constructor();
  if (make_options == nullptr) {
    return std::string("the loaded cpprestsdk (") + loaded_library_path().value_or("path unknown") +
           ") exports no task_options constructor to check against";
  }
  bool found = false;
  // A thread of its own: the calling one may be a worker, whose scheduler must stay. Without
  // one (the process is at its thread limit), the workers do as before rather than the start
  // failing here.
  try {
    std::thread([&] { found = library_finds_thread_scheduler(hook, make_options); }).join();
  } catch (const std::system_error& error) {
    return std::string("the check could not start a thread: ") + error.what();
  }
  if (!found) {
    return std::string("the loaded cpprestsdk (") + loaded_library_path().value_or("path unknown") +
           ") binds its calls of get_ambient_scheduler to its own definition";
  }
  return std::nullopt;
}

}  // namespace

bool worker_schedulers_available() {
  static std::once_flag checked;
  static bool available = false;
  std::call_once(checked, [] {
    const std::optional<std::string> reason = reason_unavailable();
    available = !reason;
    if (reason) {
      warn(warning_kind::slower_path, [&] {
        return "worker threads use cpprestsdk's process-wide scheduler, whose lock and shared "
               "count every reply takes: " + *reason;
      });
    }
  });
  return available;
}

worker_scheduler::worker_scheduler() {
  if (!worker_schedulers_available()) return;
  installed_ = host_hook()(true) != nullptr;
}

worker_scheduler::~worker_scheduler() {
  if (installed_) host_hook()(false);
}

}  // namespace engine
