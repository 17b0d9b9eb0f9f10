// The argument list's reading: the endpoint default, the listen address, and the port check that
// decides what the library is asked to bind.
#include "engine/cpprest/listen_address.h"

#include <boost/locale/encoding_utf.hpp>
#include "endpoint_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using list = std::vector<std::wstring>;

// One argument list with what both steps make of it: the list after the default is applied, then
// the address read from that changed list.
struct address_case {
  const char* name;
  list arguments;
  list working_copy;  // after the default was applied
  // Empty when the endpoint name is the last argument, so that no port text follows it.
  std::optional<std::wstring> listen_address;
};

class listen_address_test : public testing::TestWithParam<address_case> {};

TEST_P(listen_address_test, derives_the_address_from_the_first_endpoint) {
  const address_case& c = GetParam();
  // The default is applied in place, so it works on a copy and leaves the shared test parameter as
  // it was.
  list working_copy = c.arguments;
  service::apply_endpoint_default(working_copy);
  // Comparing whole lists also shows that a default goes to the end and that the arguments already
  // given keep their order and text.
  EXPECT_EQ(working_copy, c.working_copy);
  // Reads the list after the default went in: an empty argument list gives port 30000 here, not a
  // missing address.
  EXPECT_EQ(service::make_listen_address(working_copy), c.listen_address);
}

INSTANTIATE_TEST_SUITE_P(
    argument_lists, listen_address_test,
    testing::Values(
        address_case{"empty", {}, {L"EndPoint1", L"30000"}, L"http://*:30000"},
        address_case{"endpoint_only", {L"EndPoint1", L"81"}, {L"EndPoint1", L"81"},
                     L"http://*:81"},
        address_case{"other_pair_first",
                     {L"EndPoint2", L"82", L"EndPoint1", L"81"},
                     {L"EndPoint2", L"82", L"EndPoint1", L"81"},
                     L"http://*:81"},
        address_case{"name_at_odd_index",
                     {L"x", L"EndPoint1", L"81"},
                     {L"x", L"EndPoint1", L"81"},
                     L"http://*:81"},
        address_case{"first_match_wins",
                     {L"EndPoint1", L"81", L"EndPoint1", L"82"},
                     {L"EndPoint1", L"81", L"EndPoint1", L"82"},
                     L"http://*:81"},
        address_case{"case_counts",
                     {L"endpoint1", L"81"},
                     {L"endpoint1", L"81", L"EndPoint1", L"30000"},
                     L"http://*:30000"},
        address_case{"blanks_count",
                     {L"EndPoint1 ", L"81"},
                     {L"EndPoint1 ", L"81", L"EndPoint1", L"30000"},
                     L"http://*:30000"},
        address_case{"empty_port_text", {L"EndPoint1", L""}, {L"EndPoint1", L""}, L"http://*:"},
        address_case{"name_as_port_text",
                     {L"EndPoint1", L"EndPoint1", L"81"},
                     {L"EndPoint1", L"EndPoint1", L"81"},
                     L"http://*:EndPoint1"},
        address_case{"port_text_kept_as_given",
                     {L"EndPoint1", L" 81"},
                     {L"EndPoint1", L" 81"},
                     L"http://*: 81"},
        address_case{"name_is_last", {L"EndPoint1"}, {L"EndPoint1"}, std::nullopt},
        address_case{"name_is_last_after_others",
                     {L"a", L"b", L"EndPoint1"},
                     {L"a", L"b", L"EndPoint1"},
                     std::nullopt}),
    [](const testing::TestParamInfo<address_case>& p) { return std::string(p.param.name); });

// A port text and the number it must come out as; the two can differ in form, as "0081" is port
// 81.
struct port_case {
  const char* name;
  std::wstring port_text;
  std::optional<unsigned short> port;  // where the engine listens; nothing: refused
};

class port_text_test : public testing::TestWithParam<port_case> {};

// A valid port text reaches the engine as the wildcard address, which it binds on every interface
// (IPv6 and, through it, IPv4) at that port; any other text is refused before a listener is
// touched.
TEST_P(port_text_test, listens_on_every_interface_at_a_valid_port_only) {
  const port_case& c = GetParam();
  const std::vector<std::wstring> arguments{L"EndPoint1", c.port_text};
  // Stops here on a mismatch, so that a text wrongly accepted or refused is reported as such and
  // not as an address that fails to parse further down.
  ASSERT_EQ(service::names_valid_port(arguments), c.port.has_value());
  if (c.port) {
    const std::optional<std::wstring> address = service::make_listen_address(arguments);
    ASSERT_TRUE(address.has_value());
    // The address is built as wide text, while the library's URI takes narrow text here, so it is
    // converted to UTF-8 first.
    const auto endpoint =
        engine::listen_endpoint(web::uri(boost::locale::conv::utf_to_utf<char>(*address)));
    EXPECT_EQ(endpoint.port(), *c.port);
    EXPECT_EQ(endpoint.address().to_string(), "::");
  }
}

// The value decides, not the length: 24 digits that are mostly leading zeros still mean 81. The
// large numbers catch arithmetic that wraps: 99999 cut to 16 bits would be 34463, and
// 18446744073709551697 is 2^64 + 81, which would pass as 81 in 64 bits. Blanks, signs and digits
// outside ASCII are refused, though many number parsers accept some of them.
INSTANTIATE_TEST_SUITE_P(
    port_texts, port_text_test,
    testing::Values(port_case{"default", L"30000", 30000},
                    port_case{"lowest", L"1", 1},
                    port_case{"highest", L"65535", 65535},
                    port_case{"leading_zeros", L"0081", 81},
                    port_case{"zero", L"0", std::nullopt},
                    port_case{"one_above_highest", L"65536", std::nullopt},
                    port_case{"wraps_in_the_library", L"99999", std::nullopt},
                    port_case{"very_long", L"000000000000000000000081", 81},
                    port_case{"overflowing", L"18446744073709551697", std::nullopt},
                    port_case{"empty", L"", std::nullopt},
                    port_case{"leading_blank", L" 81", std::nullopt},
                    port_case{"trailing_blank", L"81 ", std::nullopt},
                    port_case{"sign", L"+81", std::nullopt},
                    port_case{"negative", L"-1", std::nullopt},
                    port_case{"word", L"EndPoint1", std::nullopt},
                    port_case{"path_after_port", L"81/x", std::nullopt},
                    port_case{"non_ascii_digit", L"\u0668\u0661", std::nullopt}),
    [](const testing::TestParamInfo<port_case>& p) { return std::string(p.param.name); });

// The default cannot help here, since the name is present; the check has to answer false without
// reading past the end of the list.
TEST(port_text, missing_when_endpoint_name_is_last) {
  EXPECT_FALSE(service::names_valid_port({L"a", L"EndPoint1"}));
}

}  // namespace
