/*
 * Finds the value after the first "EndPoint1" in the argument list, then either puts it into a
 * listen address unchecked or tests it as a port, two separate steps for the caller to combine.
 */
#include "endpoint_arguments.h"

#include <algorithm>
#include <string_view>

namespace service {
namespace {

constexpr std::wstring_view endpoint_name = L"EndPoint1";
constexpr std::wstring_view default_port = L"30000";
constexpr std::wstring_view listen_address_prefix = L"http://*:";
constexpr unsigned long highest_port = 65535;

// The result points into `arguments`, so it holds only until that vector changes.
const std::wstring* port_text(const std::vector<std::wstring>& arguments) {
  const auto name = std::find(arguments.begin(), arguments.end(), endpoint_name);
  if (name == arguments.end() || std::next(name) == arguments.end()) return nullptr;
  return &*std::next(name);
}

}  // namespace

void apply_endpoint_default(std::vector<std::wstring>& arguments) {
  // A list that ends in "EndPoint1" already has the name, so it gets no default and still yields
  // no port.
  if (std::find(arguments.begin(), arguments.end(), endpoint_name) == arguments.end()) {
    arguments.emplace_back(endpoint_name);
    arguments.emplace_back(default_port);
  }
}

std::optional<std::wstring> make_listen_address(const std::vector<std::wstring>& arguments) {
  const std::wstring* port = port_text(arguments);
  if (port == nullptr) return std::nullopt;
  return std::wstring(listen_address_prefix) + *port;
}

bool names_valid_port(const std::vector<std::wstring>& arguments) {
  const std::wstring* text = port_text(arguments);
  if (text == nullptr || text->empty()) return false;
  unsigned long port = 0;
  for (const wchar_t digit : *text) {
    if (digit < L'0' || digit > L'9') return false;
    port = port * 10 + static_cast<unsigned long>(digit - L'0');
    if (port > highest_port) return false;
  }
  // Zero passes the loop, so "000" is refused here, while "080" counts as 80.
  return port != 0;
}

}  // namespace service
