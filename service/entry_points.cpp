// The hello module's entry points (the contract any module keeps is in
// <hello_service/service_module.h>).
//
// Between a successful OnInitialize and OnShutdown the module serves HTTP on every interface
// (IPv6 and IPv4; IPv4 alone where the machine has no IPv6) at the port given after "EndPoint1"
// in the argument list (30000 when the list has no "EndPoint1"): GET, PUT, POST and DELETE are
// answered 200 "Hello World!" and logged, one line each, through actors::log::post.
//
// OnInitialize restarts the service on the address derived from the arguments when it runs
// already; a restart on the same port keeps its listening socket open throughout, so no client
// is refused. It returns false when the listener did not open, or when the port text is missing
// or is not a whole decimal number from 1 to 65535 (a running listener is then left alone), and
// throws what the HTTP library throws while creating or opening the listener.
//
// OnShutdown refuses new clients at once, answers the requests already received or arriving on
// open connections before the drain deadline with "Connection: close", and closes what is left
// then. It returns true when the listener closed cleanly, also when it was not open; calling it
// again, or before any OnInitialize, is allowed. Unloading the module (dlclose, or process exit)
// with the listener open closes it the same way, within the drain deadline (1 s by default).
#include "hello_service/service_module.h"

#include "endpoint_arguments.h"
#include "lifecycle.h"

bool OnInitialize(void* /*host_context*/, const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> working_copy = arguments;
  service::apply_endpoint_default(working_copy);
  return service::start_service(working_copy);
}

bool OnShutdown() { return service::stop_service(); }
