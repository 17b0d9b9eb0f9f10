// A client's address as handlers see it, from the address accept wrote: IPv4 ones, IPv4 ones
// mapped into IPv6 by the dual-stack wildcard socket, and IPv6 ones.
#include "engine/net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The port is set but appears in none of the expected texts, so a result that included it would
// fail. Text that inet_pton cannot parse is reported here by name, yet the storage is still
// returned and the caller's comparison runs too.
sockaddr_storage ipv4_peer(const char* text) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40000);
  EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  return storage;
}

sockaddr_storage ipv6_peer(const char* text) {
  sockaddr_storage storage{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(40000);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  return storage;
}

struct address_case {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  sockaddr_storage (*peer)(const char*);
  const char* accepted;  // as accept wrote it
  const char* shown;     // as handlers see it
};

class client_address_test : public testing::TestWithParam<address_case> {};

TEST_P(client_address_test, shows_the_address_as_handlers_see_it) {
  const address_case& c = GetParam();
  EXPECT_EQ(engine::net::client_address(c.peer(c.accepted)), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    accepted, client_address_test,
    testing::Values(
        address_case{"loopback", ipv4_peer, "127.0.0.1", "127.0.0.1"},
        address_case{"zeros", ipv4_peer, "0.0.0.0", "0.0.0.0"},
        address_case{"every_octet_three_digits", ipv4_peer, "255.255.255.255", "255.255.255.255"},
        address_case{"one_two_and_three_digits", ipv4_peer, "10.20.100.9", "10.20.100.9"},
        address_case{"hundreds_with_zeros", ipv4_peer, "100.200.101.250", "100.200.101.250"},
        address_case{"mapped_ipv4", ipv6_peer, "::ffff:192.0.2.33", "192.0.2.33"},
        address_case{"mapped_zeros", ipv6_peer, "::ffff:0.0.0.0", "0.0.0.0"},
        address_case{"ipv6_loopback", ipv6_peer, "::1", "::1"},
        address_case{"ipv6", ipv6_peer, "2001:db8::1", "2001:db8::1"},
        address_case{"ipv4_compatible_stays_ipv6", ipv6_peer, "::192.0.2.33", "::192.0.2.33"}),
    [](const testing::TestParamInfo<address_case>& p) { return std::string(p.param.name); });

// Every value of each octet, beside what the C library writes for it.
TEST(client_address, writes_every_octet_as_inet_ntop_does) {
  for (unsigned value = 0; value < 256; ++value) {
    // The other octets keep their distinct values, so a swapped or misplaced one shows: value 200
    // at place 2 gives 1.2.200.4.
    for (int place = 0; place < 4; ++place) {
      sockaddr_storage storage{};
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      unsigned char octets[4] = {1, 2, 3, 4};
      octets[place] = static_cast<unsigned char>(value);
      // The octets are already in network order, so they are copied as they stand, without htonl.
      std::memcpy(&v4.sin_addr, octets, sizeof octets);
      char expected[INET_ADDRSTRLEN] = {};
      ASSERT_NE(::inet_ntop(AF_INET, &v4.sin_addr, expected, sizeof expected), nullptr);
      ASSERT_EQ(engine::net::client_address(storage), expected);
    }
  }
}

TEST(client_address, is_empty_for_another_family) {
  sockaddr_storage storage{};
  // Only the family is set; the expected answer is an empty string, not an exception.
  storage.ss_family = AF_UNIX;
  EXPECT_EQ(engine::net::client_address(storage), "");
}

}  // namespace
