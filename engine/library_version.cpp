/*
 * Detects a process that loaded a different cpprestsdk than the engine was compiled against. The
 * built version comes from the library's header macros; the loaded one is read out of the
 * library's binary, which dladdr locates and a text search scans for a version marker. Only two
 * known and differing versions make the check throw: a path or version that cannot be found lets
 * it pass.
 */
#include "engine/library_version.h"

#include <cpprest/base_uri.h>
#include <cpprest/version.h>
#include <dlfcn.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace engine {
namespace {

constexpr char marker[] = "cpprestsdk/";

}  // namespace

std::string built_library_version() {
  return std::to_string(CPPREST_VERSION_MAJOR) + "." + std::to_string(CPPREST_VERSION_MINOR) +
         "." + std::to_string(CPPREST_VERSION_REVISION);
}

std::optional<std::string> library_version_in(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (std::size_t at = content.find(marker); at != std::string::npos;
       at = content.find(marker, at + 1)) {
    // sizeof counts the marker's closing NUL, hence the - 1: it is 12 for 11 characters. In
    // "cpprestsdk/2.10.18" the digits and dots from offset 11 up to 18 give "2.10.18".
    std::size_t end = at + sizeof marker - 1;
    while (end < content.size() && (std::isdigit(static_cast<unsigned char>(content[end])) ||
                                    content[end] == '.')) {
      ++end;
    }
    const std::string version = content.substr(at + sizeof marker - 1, end - at - sizeof marker + 1);
    // A version, not the marker inside other text.
    if (!version.empty() && end < content.size() && content[end] == '\0') return version;
  }
  return std::nullopt;
}

std::optional<std::string> loaded_library_path() {
  // Any function compiled into the library tells where it was loaded from.
  Dl_info where{};
  const auto in_library = &web::uri::encode_uri;
  if (::dladdr(reinterpret_cast<const void*>(in_library), &where) == 0 || where.dli_fname == nullptr) {
    return std::nullopt;
  }
  return std::string(where.dli_fname);
}

void check_loaded_library_version() {
  static std::once_flag read_once;
  static std::optional<std::string> mismatch;
  // The whole file is read into memory, so this is done once per process; later calls throw or
  // pass on the stored result.
  std::call_once(read_once, [] {
    const std::optional<std::string> path = loaded_library_path();
    const std::optional<std::string> found = path ? library_version_in(*path) : std::nullopt;
    if (found && *found != built_library_version()) {
      mismatch = "the HTTP engine is built for cpprestsdk " + built_library_version() +
                 ", but this process loaded cpprestsdk " + *found + " (" + *path + ")";
    }
  });
  if (mismatch) throw std::runtime_error(*mismatch);
}

}  // namespace engine
