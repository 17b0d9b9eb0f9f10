// Why a module that listens on the port after "EndPoint1" (30000 without one) did not start,
// as far as the host can tell from outside: the module itself reports only false.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// The port the module listens on: the number after "EndPoint1", 30000 without one; nothing when
// that text is missing or not a whole number from 1 to 65535.
std::optional<unsigned> module_port(const std::vector<std::wstring>& arguments);

// Where that port comes from, for messages: "8080, from EndPoint1", "30000, the default without
// EndPoint1", or "none: " and why.
std::string describe_module_port(const std::vector<std::wstring>& arguments);

// One sentence naming the cause: another cpprestsdk loaded than the engine is built for, no
// port text after "EndPoint1", port text that is not a whole
// number from 1 to 65535, or the system's reason why that port cannot be listened on (checked by
// binding it on every interface for a moment, as the engine would); else that the host found no
// cause, naming the port it guessed, since another module may take its port otherwise.
std::string explain_start_failure(const std::vector<std::wstring>& arguments);

// Whether a start that failed with these arguments would fail the same way every time, so that
// retrying it is pointless: another cpprestsdk loaded than the engine is built for, no port text
// after "EndPoint1", or port text that is not a whole number from 1 to 65535.
bool retrying_cannot_mend(const std::vector<std::wstring>& arguments);

}  // namespace host
