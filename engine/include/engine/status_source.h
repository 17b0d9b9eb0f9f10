// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// How the host's status line (systemd's STATUS=) reads the engine's figures. The engine lives in
// a module, which exports nothing but its entry points, so the reading goes the other way: a host
// that shows the figures exports `hello_service_status_source` (service-host does), and the
// engine, once started, finds it with dlsym and hands it a reader; as it stops, it hands it
// null. A host without the function shows no figures, and the engine runs as well.
//
// The host calls the reader from any thread, and must not while or after it is handed null:
// its implementation holds a lock across both.
#pragma once

#include <cstdint>

extern "C" {

struct hello_service_figures {
  std::uint64_t requests_answered;  // since the engine started
  std::uint64_t open_connections;
};

using hello_service_figures_reader = hello_service_figures (*)(const void* engine);

// Exported by the host. `reader` is null to take the reader back.
void hello_service_status_source(hello_service_figures_reader reader, const void* engine);

}  // extern "C"

inline constexpr char hello_service_status_source_name[] = "hello_service_status_source";
