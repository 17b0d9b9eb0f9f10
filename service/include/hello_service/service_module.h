// The two entry points of a service module, the contract between service-host and any module it
// loads. Installed for module writers (#include <hello_service/service_module.h> in the file
// that defines them: it declares them extern "C", so that they are exported by these plain
// names; add_service_module fails the build of a module that does not export both).
//
// The host loads the module with dlopen (RTLD_NOW | RTLD_LOCAL), finds both entry points with
// dlsym, and calls them from its main thread, one at a time, never concurrently. Its steering
// signals (SIGINT, SIGTERM, SIGHUP, SIGUSR1) are blocked in every thread, the module's too, and
// SIGPIPE is ignored: the host handles them. The host logs through actors::log (<actors/log.h>),
// and so should the module. When the host has listening sockets (a systemd socket unit's, or its
// own --listen), it hands them to the engine before OnInitialize, and
// hello_service::listener_engine serves them in place of binding a port.
#pragma once

#include <string>
#include <vector>

extern "C" {

// Starts the module with the host's argument list (the ARGs of its command line, UTF-8 made
// wide, the same list on every call). Called once at start, and again for each restart in place
// (SIGHUP, systemctl reload) with no OnShutdown between: the module then restarts itself.
// `host_context` is null, reserved. Returns true when the module serves; false when it does not,
// and then the host exits 1 (unloading it without OnShutdown) naming what it could guess from
// outside, so a module that fails for a reason of its own should log that reason first. A
// std::exception is caught by the host, which logs its what() and exits 1 as for false.
bool OnInitialize(void* host_context, const std::vector<std::wstring>& arguments);

// Stops the module: called once, when the host is told to stop (SIGINT, SIGTERM), after the last
// successful OnInitialize; the host unloads the module (dlclose) after it, so nothing of the
// module may still run then. Returns true when the module stopped cleanly; false, or an
// exception, makes the host exit 1.
bool OnShutdown();

}  // extern "C"

// The entry points' types, for a host that finds them with dlsym.
using on_initialize_function = bool (*)(void* host_context,
                                        const std::vector<std::wstring>& arguments);
using on_shutdown_function = bool (*)();
