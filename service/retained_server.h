// Keeping the library's HTTP server alive after it lets go of it.
//
// When its last listener closes, cpprestsdk stops its HTTP server and deletes it at once. An
// accept that completed just before the stop may still run its handler after that, on the deleted
// server: the process crashes. `use_retained_server` gives the library a server whose real one
// is kept, stopped, until the process ends, so that such late handlers find it alive (they then
// answer at most the one connection they accepted).
#pragma once

namespace service {

// Registers a retained server as the library's server for the listeners opened next. Does
// nothing while the library has a server with listeners open, which it would refuse to replace.
// Not thread-safe with respect to opening or closing listeners.
void use_retained_server();

}  // namespace service
