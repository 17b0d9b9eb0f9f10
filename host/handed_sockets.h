// Listening sockets handed to the host by systemd (socket activation): the engine serves the one
// bound to the module's port; the host says what it was given, so that a socket unit that does
// not match the module's port shows in the log.
#pragma once

#include "actors/log.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// One line for each descriptor handed over (none without LISTEN_FDS for this process): info for
// a listening TCP socket, with its name and address, and whether the module's port `port` is
// its; a warning for anything else, which is left alone.
std::vector<std::pair<actors::log_level, std::string>> describe_handed_sockets(
    std::optional<unsigned> port);

}  // namespace host
