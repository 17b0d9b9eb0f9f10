// Turns a listen address into the URI that the HTTP library binds.
#pragma once

#include <cpprest/base_uri.h>

#include <optional>
#include <string>

namespace service {

// For "http://*:" followed by a port text that is a whole decimal number from 1 to 65535 (ASCII
// digits only, nothing else), returns "http://0.0.0.0:<port>": the library would hand the "*"
// wildcard to the name resolver, which binds a loopback address at best, while 0.0.0.0 binds
// every IPv4 interface. Returns nothing for any other address; the library itself would take an
// empty port or 0 as "any port" and wrap ports above 65535.
std::optional<web::uri> to_bind_uri(const std::wstring& listen_address);

}  // namespace service
