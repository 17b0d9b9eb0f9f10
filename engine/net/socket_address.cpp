// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// Socket addresses parsed and printed.
#include "engine/net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>

namespace engine::net {
namespace {

namespace ip = boost::asio::ip;

// The caller must have checked that the family is IPv4 or IPv6: an endpoint has room for those
// only, and the copy runs before resize, which is what checks the size.
endpoint from_storage(const sockaddr_storage& storage, socklen_t size) {
  endpoint address;
  std::memcpy(address.data(), &storage, size);
  address.resize(size);
  return address;
}

// a.b.c.d for the four bytes at `octets`, in network order, as inet_ntop writes it. Written out
// here, as every connection needs it: inet_ntop formats it through sprintf, which costs more than
// the rest of taking a connection in.
std::string dotted_quad(const unsigned char* octets) {
  // Four numbers of three digits and three dots make 15 characters at most; no terminator is
  // needed, as the string is built from the two pointers.
  char text[16];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    const unsigned value = octets[i];
    if (value >= 100) *end++ = static_cast<char>('0' + value / 100);
    // The test is on the whole value, not on the digit, so that an inner zero is kept: 105 gives
    // 1, then 10 % 10 = 0, then 5.
    if (value >= 10) *end++ = static_cast<char>('0' + value / 10 % 10);
    *end++ = static_cast<char>('0' + value % 10);
  }
  return std::string(text, end);
}

}  // namespace

endpoint parse_socket_address(std::string_view text) {
  // The last colon, since an IPv6 address has colons of its own: [::1]:30001 splits into [::1] and
  // 30001.
  const std::size_t colon = text.rfind(':');
  // Five digits at most and nothing but digits, so std::stoul below can neither overflow nor meet
  // a sign; 0 and 70000 get through here and fail the range check.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5 ||
      text.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    throw std::invalid_argument("expected ADDRESS:PORT, e.g. 127.0.0.1:30001 or [::1]:30001");
  }
  const unsigned long port = std::stoul(std::string(text.substr(colon + 1)));
  if (port < 1 || port > 65535) throw std::invalid_argument("the port must be from 1 to 65535");
  const auto port_number = static_cast<unsigned short>(port);
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &bytes) == 1) {
      ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), &bytes, v6.size());
      return {ip::address_v6(v6), port_number};
    }
  } else {
    in_addr bytes{};
    if (::inet_pton(AF_INET, host.c_str(), &bytes) == 1) {
      // inet_pton leaves the address in network order, while address_v4 takes its number in host
      // order. Text that inet_pton refuses, such as a host name or an IPv6 address without
      // brackets, falls through to the throw below.
      return {ip::address_v4(ntohl(bytes.s_addr)), port_number};
    }
  }
  throw std::invalid_argument("the address must be an IPv4 address or an IPv6 one in brackets");
}

endpoint listen_endpoint(std::string_view host, int port) {
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("the listen address needs a port from 1 to 65535");
  }
  const auto port_number = static_cast<unsigned short>(port);
  // An IPv6 literal keeps its brackets in a URI's host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // [::1] becomes ::1, the form make_address reads; an IPv6 address given without brackets is
    // accepted as well.
    host = host.substr(1, host.size() - 2);
  }
  if (host == "*") return {ip::address_v6::any(), port_number};
  if (host == "0.0.0.0") return {ip::address_v4::any(), port_number};
  if (host == "localhost") return {ip::address_v4::loopback(), port_number};
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(host), error);
  if (error) throw std::invalid_argument("the listen address must be an IP address, * or localhost");
  return {address, port_number};
}

std::string to_string(const endpoint& address) {
  // Sized for the longest IPv6 text with its terminator, so an IPv4 address fits too.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.protocol() == ip::tcp::v4()) {
    const auto& v4 = *reinterpret_cast<const sockaddr_in*>(address.data());
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port());
  }
  const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(address.data());
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(address.port());
}

// Empty when the descriptor is no open socket or its family is not an IP one. getsockname replaces
// `size` with the length of the address it wrote, and only that much is copied into the endpoint.
std::optional<endpoint> bound_address(int descriptor) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return std::nullopt;
  }
  if (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) return std::nullopt;
  return from_storage(bound, size);
}

std::string client_address(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return dotted_quad(reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr));
  }
  if (peer.ss_family != AF_INET6) return std::string();
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return dotted_quad(v6.sin6_addr.s6_addr + 12);
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
  return ip::address_v6(bytes, v6.sin6_scope_id).to_string();
}

}  // namespace engine::net
