#include "hello_service/service_module.h"

#include "endpoint_arguments.h"
#include "lifecycle.h"

bool OnInitialize(void* /*host_context*/, const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> working_copy = arguments;
  service::apply_endpoint_default(working_copy);
  return service::start_service(working_copy);
}

bool OnShutdown() { return service::stop_service(); }
