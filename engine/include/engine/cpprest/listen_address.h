// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Where the engine listens for a cpprestsdk listener's URI. A pure function; thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cpprest/base_uri.h>

namespace engine {

// The address to listen on for a listener URI's host: "*" stands for every interface ([::], which
// the engine binds dual-stack, or 0.0.0.0 where there is no IPv6), "0.0.0.0" for every IPv4
// interface, "localhost" for 127.0.0.1, and an IP address for itself. Throws
// std::invalid_argument for anything else, and for a port outside 1 to 65535.
boost::asio::ip::tcp::endpoint listen_endpoint(const web::uri& address);

}  // namespace engine
