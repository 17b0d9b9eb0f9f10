// The module's argument list, made from the host's command line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// An argument whose bytes are not valid UTF-8.
struct argument_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Converts each UTF-8 argument to wide text, keeping the order. Throws argument_error naming the
// first argument that is not valid UTF-8, rather than pass on a changed one.
std::vector<std::wstring> to_host_argument_list(const std::vector<std::string>& arguments);

// The arguments quoted and joined by blanks, for the host's log lines.
std::string describe_arguments(const std::vector<std::string>& arguments);

}  // namespace host
