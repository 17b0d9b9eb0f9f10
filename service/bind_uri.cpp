#include "bind_uri.h"

#include <string_view>

namespace service {
namespace {

constexpr std::wstring_view wildcard_prefix = L"http://*:";
constexpr unsigned long highest_port = 65535;

std::optional<unsigned long> parse_port(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long port = 0;
  for (const wchar_t digit : text) {
    if (digit < L'0' || digit > L'9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(digit - L'0');
    // Checking after each digit keeps `port` at 655359 or less, so a long run of digits cannot
    // overflow it.
    if (port > highest_port) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::optional<web::uri> to_bind_uri(const std::wstring& listen_address) {
  const std::wstring_view address = listen_address;
  if (address.substr(0, wildcard_prefix.size()) != wildcard_prefix) return std::nullopt;
  const std::optional<unsigned long> port = parse_port(address.substr(wildcard_prefix.size()));
  if (!port) return std::nullopt;
  return web::uri("http://0.0.0.0:" + std::to_string(*port));
}

}  // namespace service
