// The module listener, the one HTTP listener of the module, and its start and stop. Not
// thread-safe: calls must come one at a time.
#pragma once

#include <string>
#include <vector>

namespace service {

// Replaces the module listener by one on the address derived from `arguments` (after the
// endpoint default was applied), with the four method handlers, and opens it. A listener that was
// open is closed first (drained: see engine/server.h). Returns whether the open succeeded;
// returns false without touching the module listener when the list gives no valid port. Throws
// what the HTTP library throws.
bool start_service(std::vector<std::wstring>& arguments);

// Closes the module listener, draining its connections; returns whether closing succeeded.
bool stop_service();

}  // namespace service
