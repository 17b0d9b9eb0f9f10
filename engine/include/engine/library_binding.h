// Plugs an engine::server into cpprestsdk as the HTTP server under its listeners.
#pragma once

namespace engine {

class server;

// Makes `engine` the library's server for the listeners opened from now on. The library deletes
// its server object when its last listener closes, so call this before every open; it does
// nothing while the library has listeners open. `engine` must outlive those listeners. Not
// thread-safe with respect to opening or closing listeners.
void use_as_library_server(server& engine);

}  // namespace engine
