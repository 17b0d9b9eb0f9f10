// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Which cpprestsdk this process loaded.
#include "engine/cpprest/library_version.h"

#include <cpprest/base_uri.h>
#include <cpprest/version.h>
#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace engine {
namespace {

constexpr std::string_view marker = "cpprestsdk/";

// Where the library was loaded from: any function compiled into it tells.
std::optional<Dl_info> library_location() {
  Dl_info where{};
  const auto in_library = &web::uri::encode_uri;
  if (::dladdr(reinterpret_cast<const void*>(in_library), &where) == 0) return std::nullopt;
  return where;
}

struct search {
  std::uintptr_t base;                 // where the library was loaded
  std::optional<std::string> version;  // found in one of its read-only segments
};

// Called for each object the process has loaded; the library's segments that are readable only
// (neither code nor writable data) hold its read-only data.
int search_object(dl_phdr_info* object, std::size_t, void* data) {
  auto& wanted = *static_cast<search*>(data);
  if (object->dlpi_addr != wanted.base) return 0;
  for (std::size_t i = 0; i < object->dlpi_phnum && !wanted.version; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || segment.p_flags != PF_R) continue;
    wanted.version = library_version_in(
        std::string_view(reinterpret_cast<const char*>(object->dlpi_addr + segment.p_vaddr),
                         segment.p_memsz));
  }
  return 1;
}

}  // namespace

std::string built_library_version() {
  return std::to_string(CPPREST_VERSION_MAJOR) + "." + std::to_string(CPPREST_VERSION_MINOR) +
         "." + std::to_string(CPPREST_VERSION_REVISION);
}

std::optional<std::string> library_version_in(std::string_view bytes) {
  for (std::size_t at = bytes.find(marker); at != std::string_view::npos;
       at = bytes.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    while (end < bytes.size() &&
           (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.')) {
      ++end;
    }
    // A version, not the marker inside other text.
    if (end > at + marker.size() && end < bytes.size() && bytes[end] == '\0') {
      return std::string(bytes.substr(at + marker.size(), end - at - marker.size()));
    }
  }
  return std::nullopt;
}

std::optional<std::string> loaded_library_path() {
  const std::optional<Dl_info> where = library_location();
  if (!where || where->dli_fname == nullptr) return std::nullopt;
  return std::string(where->dli_fname);
}

std::optional<std::string> loaded_library_version() {
  const std::optional<Dl_info> where = library_location();
  if (!where) return std::nullopt;
  search wanted{reinterpret_cast<std::uintptr_t>(where->dli_fbase), std::nullopt};
  ::dl_iterate_phdr(search_object, &wanted);
  return wanted.version;
}

void check_loaded_library_version() {
  static std::once_flag read_once;
  static std::optional<std::string> mismatch;
  std::call_once(read_once, [] {
    const std::optional<std::string> found = loaded_library_version();
    if (found && *found != built_library_version()) {
      mismatch = "the HTTP engine is built for cpprestsdk " + built_library_version() +
                 ", but this process loaded cpprestsdk " + *found + " (" +
                 loaded_library_path().value_or("its path unknown") + ")";
    }
  });
  if (mismatch) throw std::runtime_error(*mismatch);
}

}  // namespace engine
