// The engine's figures for the host's status line: requests answered and connections open, as
// the module's engine hands them over (see engine/status_source.h; this file defines the
// function the host exports for that). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

struct engine_figures {
  std::uint64_t requests_answered;
  std::uint64_t open_connections;
};

// The figures now, or nothing while no engine has offered them.
std::optional<engine_figures> read_engine_figures();

}  // namespace host
