// A service module's two entry points, exported by these plain names for a host that loads the
// module at run time (dlopen/dlsym) and calls them one at a time, never concurrently. Installed
// for module writers (include <hello_service/service_module.h>); what follows describes this
// project's own module.
//
// Between a successful `OnInitialize` and `OnShutdown` the module serves HTTP on every interface
// (IPv6 and IPv4; IPv4 alone where the machine has no IPv6) at the port given after "EndPoint1" in the argument list (30000 when the list has no
// "EndPoint1"): GET, PUT, POST and DELETE are answered 200 "Hello World!" and logged, one line
// each, through actors::log::post.
//
// Unloading the module (dlclose, or process exit) with the listener open closes it: the
// connections are drained as by OnShutdown, within the drain deadline (1 s by default).
#pragma once

#include <string>
#include <vector>

extern "C" {

// Starts the service, or restarts it on the address derived from `arguments` when it runs
// already; a restart on the same port keeps its listening socket open throughout, so no client
// is refused. `host_context` is not read. `arguments` is read and never changed.
// Returns true when the listener opened; false when it did not, or when the port text is missing
// or is not a whole decimal number from 1 to 65535 (the running listener is then left alone).
// Throws what the HTTP library throws while creating or opening the listener.
bool OnInitialize(void* host_context, const std::vector<std::wstring>& arguments);

// Stops the service: new clients are refused at once, requests already received or arriving on
// open connections before the drain deadline are answered with "Connection: close", and what
// is left then is closed. Returns true when the listener closed cleanly; also true when it was
// not open. Calling it again, or before any `OnInitialize`, is allowed.
bool OnShutdown();

}  // extern "C"

// The entry points' types, for a host that finds them with dlsym.
using on_initialize_function = bool (*)(void* host_context,
                                        const std::vector<std::wstring>& arguments);
using on_shutdown_function = bool (*)();
