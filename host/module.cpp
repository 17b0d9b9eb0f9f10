#include "module.h"

#include "hello_service/service_module.h"

#include <dlfcn.h>

#include <type_traits>

namespace host {
namespace {

// The entry points are called through these types, so they must be the declared ones.
static_assert(std::is_same_v<decltype(&OnInitialize), on_initialize_function>);
static_assert(std::is_same_v<decltype(&OnShutdown), on_shutdown_function>);

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename Function>
Function find_entry_point(void* library, const char* name) {
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) throw module_error(last_dl_error());
  return reinterpret_cast<Function>(address);
}

}  // namespace

void service_module::library_closer::operator()(void* handle) const { dlclose(handle); }

service_module::service_module(const std::string& path)
    : library_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!library_) throw module_error(last_dl_error());
  on_initialize_ = find_entry_point<on_initialize_function>(library_.get(), "OnInitialize");
  on_shutdown_ = find_entry_point<on_shutdown_function>(library_.get(), "OnShutdown");
}

bool service_module::initialize(const std::vector<std::wstring>& arguments) {
  // The module does not read the host context; the host has none to give.
  return on_initialize_(nullptr, arguments);
}

bool service_module::shutdown() { return on_shutdown_(); }

}  // namespace host
