// A service module loaded from a shared library file, with its two entry points. Unloaded when
// destroyed. Not thread-safe.
#pragma once

#include "hello_service/service_module.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// The file cannot be loaded, or lacks an entry point; what() carries dlerror's text.
struct module_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class service_module {
 public:
  // Loads the module at `path` (a path with no slash is looked up as dlopen does). Throws
  // module_error.
  explicit service_module(const std::string& path);

  // Calls the module's OnInitialize with `arguments`; throws what it throws.
  bool initialize(const std::vector<std::wstring>& arguments);
  // Calls the module's OnShutdown; throws what it throws.
  bool shutdown();

 private:
  struct library_closer {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, library_closer> library_;
  on_initialize_function on_initialize_ = nullptr;
  on_shutdown_function on_shutdown_ = nullptr;
};

}  // namespace host
