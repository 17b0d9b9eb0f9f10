// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// Socket addresses as the project reads and writes them, for the engine and the host alike:
// "127.0.0.1:30001" and "[::1]:30001", the hosts a listener's URI may name, and a client's address
// as handlers see it. The one parser and printer of them. Pure functions, thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace engine::net {

using endpoint = boost::asio::ip::tcp::endpoint;

// ADDRESS:PORT, as --listen takes it: an IPv4 address, or an IPv6 one in brackets, and a port
// from 1 to 65535. Throws std::invalid_argument saying what is wrong, without repeating `text`.
endpoint parse_socket_address(std::string_view text);

// The address to listen on for a listener's host at `port`: "*" stands for every interface
// ([::], which the engine binds dual-stack, or 0.0.0.0 where there is no IPv6), "0.0.0.0" for
// every IPv4 interface, "localhost" for 127.0.0.1, and an IP address (an IPv6 one with or
// without brackets) for itself. Throws std::invalid_argument for anything else, and for a port
// outside 1 to 65535.
endpoint listen_endpoint(std::string_view host, int port);

// "127.0.0.1:30001", "[::1]:30001".
std::string to_string(const endpoint& address);

// The address `descriptor` is bound to; nothing when it is not an IPv4 or IPv6 socket.
std::optional<endpoint> bound_address(int descriptor);

// A client's address as handlers see it: "192.0.2.1", "2001:db8::1". An IPv4 client of the
// dual-stack wildcard socket arrives as ::ffff:a.b.c.d and is shown as a.b.c.d, as from an IPv4
// socket. Empty for a family that is neither.
std::string client_address(const sockaddr_storage& peer);

}  // namespace engine::net
