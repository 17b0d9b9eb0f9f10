// The host argument list: endpoint names, each followed by its value. Only "EndPoint1" matters
// here; every other element is ignored, wherever it stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service {

// Appends "EndPoint1", "30000" unless some element equals "EndPoint1" exactly (case and blanks
// count).
void apply_endpoint_default(std::vector<std::wstring>& arguments);

// Returns "http://*:" followed by the element after the first "EndPoint1", taken as it is (not
// trimmed, not checked). Returns nothing when "EndPoint1" is missing or is the last element.
std::optional<std::wstring> make_listen_address(const std::vector<std::wstring>& arguments);

// Whether the element after the first "EndPoint1" is a port the module can listen on: a whole
// decimal number from 1 to 65535 in ASCII digits and nothing else (leading zeros allowed).
// The HTTP library would take an empty port or 0 as "any port" and wrap ports above 65535.
bool names_valid_port(const std::vector<std::wstring>& arguments);

}  // namespace service
