// The argument list's reading: the endpoint default, the listen address, and the port check that
// decides what the library is asked to bind.
#include "bind_uri.h"
#include "endpoint_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using list = std::vector<std::wstring>;

struct address_case {
  const char* name;
  list arguments;
  list working_copy;  // after the default was applied
  std::optional<std::wstring> listen_address;
};

class listen_address_test : public testing::TestWithParam<address_case> {};

TEST_P(listen_address_test, derives_the_address_from_the_first_endpoint) {
  const address_case& c = GetParam();
  list working_copy = c.arguments;
  service::apply_endpoint_default(working_copy);
  EXPECT_EQ(working_copy, c.working_copy);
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

struct bind_case {
  const char* name;
  std::wstring listen_address;
  std::optional<std::string> bind_uri;
};

class bind_uri_test : public testing::TestWithParam<bind_case> {};

TEST_P(bind_uri_test, binds_every_ipv4_interface_at_a_valid_port_only) {
  const bind_case& c = GetParam();
  const std::optional<web::uri> uri = service::to_bind_uri(c.listen_address);
  ASSERT_EQ(uri.has_value(), c.bind_uri.has_value());
  if (uri) {
    EXPECT_EQ(uri->to_string(), *c.bind_uri);
  }
}

INSTANTIATE_TEST_SUITE_P(
    port_texts, bind_uri_test,
    testing::Values(bind_case{"default", L"http://*:30000", "http://0.0.0.0:30000/"},
                    bind_case{"lowest", L"http://*:1", "http://0.0.0.0:1/"},
                    bind_case{"highest", L"http://*:65535", "http://0.0.0.0:65535/"},
                    bind_case{"leading_zeros", L"http://*:0081", "http://0.0.0.0:81/"},
                    bind_case{"zero", L"http://*:0", std::nullopt},
                    bind_case{"one_above_highest", L"http://*:65536", std::nullopt},
                    bind_case{"wraps_in_the_library", L"http://*:99999", std::nullopt},
                    bind_case{"very_long", L"http://*:000000000000000000000081", "http://0.0.0.0:81/"},
                    bind_case{"overflowing", L"http://*:18446744073709551697", std::nullopt},
                    bind_case{"empty", L"http://*:", std::nullopt},
                    bind_case{"leading_blank", L"http://*: 81", std::nullopt},
                    bind_case{"trailing_blank", L"http://*:81 ", std::nullopt},
                    bind_case{"sign", L"http://*:+81", std::nullopt},
                    bind_case{"negative", L"http://*:-1", std::nullopt},
                    bind_case{"word", L"http://*:EndPoint1", std::nullopt},
                    bind_case{"path_after_port", L"http://*:81/x", std::nullopt},
                    bind_case{"non_ascii_digit", L"http://*:\u0668\u0661", std::nullopt},
                    bind_case{"not_the_wildcard_host", L"http://localhost:81", std::nullopt}),
    [](const testing::TestParamInfo<bind_case>& p) { return std::string(p.param.name); });

}  // namespace
