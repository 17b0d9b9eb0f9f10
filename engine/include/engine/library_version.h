// Which cpprestsdk this process runs: the engine is compiled against 2.10.18's internal layout
// (library_pin.h stops the build on another), and a different library loaded at run time would
// corrupt memory instead of failing. The version is read from the loaded library file itself,
// which carries its default User-Agent text ("cpprestsdk/2.10.18").
#pragma once

#include <optional>
#include <string>

namespace engine {

// The cpprestsdk version the engine was built for, "2.10.18".
std::string built_library_version();

// The version named in the cpprestsdk library file at `path` ("cpprestsdk/X.Y.Z"); nothing when
// the file cannot be read or names none.
std::optional<std::string> library_version_in(const std::string& path);

// The path of the cpprestsdk library this process has loaded; nothing when it cannot be found.
std::optional<std::string> loaded_library_path();

// Throws std::runtime_error naming both versions and the library's path when the loaded
// cpprestsdk names another version than the one built for. A library whose version cannot be
// read is let through: the package's dependency pins the version, this only catches what slipped
// past it. Reads the file once per process; thread-safe.
void check_loaded_library_version();

}  // namespace engine
