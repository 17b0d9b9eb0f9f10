// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Which cpprestsdk this process runs: the engine is compiled against 2.10.18's internal layout
// (library_pin.h stops the build on another), and a different library loaded at run time would
// corrupt memory instead of failing. The version is read from the loaded library file itself,
// which carries its default User-Agent text ("cpprestsdk/2.10.18") in its read-only data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The cpprestsdk version the engine was built for, "2.10.18".
std::string built_library_version();

// The version that `bytes` (a library's read-only data) name as "cpprestsdk/X.Y.Z" followed by
// the end of the text; nothing when they name none.
std::optional<std::string> library_version_in(std::string_view bytes);

// The path of the cpprestsdk library this process has loaded; nothing when it cannot be found.
std::optional<std::string> loaded_library_path();

// The version named in the read-only data of the cpprestsdk library this process has loaded (as
// mapped in memory: a fraction of a millisecond); nothing when it names none.
std::optional<std::string> loaded_library_version();

// Throws std::runtime_error naming both versions and the library's path when the loaded
// cpprestsdk names another version than the one built for. A library whose version cannot be
// read is let through: the package's dependency pins the version, this only catches what slipped
// past it. Looks once per process; thread-safe.
void check_loaded_library_version();

}  // namespace engine
