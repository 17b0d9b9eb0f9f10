#include "endpoint_arguments.h"

#include <algorithm>
#include <string_view>

namespace service {
namespace {

constexpr std::wstring_view endpoint_name = L"EndPoint1";
constexpr std::wstring_view default_port = L"30000";
constexpr std::wstring_view listen_address_prefix = L"http://*:";

}  // namespace

void apply_endpoint_default(std::vector<std::wstring>& arguments) {
  if (std::find(arguments.begin(), arguments.end(), endpoint_name) == arguments.end()) {
    arguments.emplace_back(endpoint_name);
    arguments.emplace_back(default_port);
  }
}

std::optional<std::wstring> make_listen_address(const std::vector<std::wstring>& arguments) {
  const auto name = std::find(arguments.begin(), arguments.end(), endpoint_name);
  if (name == arguments.end() || std::next(name) == arguments.end()) return std::nullopt;
  return std::wstring(listen_address_prefix) + *std::next(name);
}

}  // namespace service
