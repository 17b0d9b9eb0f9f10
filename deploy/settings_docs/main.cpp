// settings-docs: prints, or rewrites in the source tree, what the docs say of the engine's
// settings, from the rows of engine/include/engine/settings.h.
//   settings-docs print readme|manual|defaults   the lines between one document's markers
//   settings-docs update SOURCE_DIR              rewrites them in each document under SOURCE_DIR
#include "settings_docs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr const char usage[] =
    "usage: settings-docs print readme|manual|defaults\n"
    "       settings-docs update SOURCE_DIR\n";

int print(const std::string& which) {
  const auto& docs = settings_docs::documents();
  const char* names[] = {"readme", "manual", "defaults"};  // in the order of documents()
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (which == names[i]) {
      std::cout << docs[i].render();
      return 0;
    }
  }
  std::cerr << usage;
  return 2;
}

int update(const std::string& source_dir) {
  for (const settings_docs::document& doc : settings_docs::documents()) {
    const std::string path = source_dir + "/" + std::string(doc.path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "settings-docs: cannot read " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto updated = settings_docs::with_section(text, doc, doc.render());
    if (!updated) {
      std::cerr << "settings-docs: " << path << " has no line \"" << doc.begin_marker
                << "\" followed by a line \"" << doc.end_marker << "\": add them where the "
                << "engine settings go\n";
      return 1;
    }
    if (*updated == text) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *updated;
    out.close();
    if (!out) {
      std::cerr << "settings-docs: cannot write " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    std::cout << "settings-docs: updated " << path << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "print") == 0) return print(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "update") == 0) return update(argv[2]);
  std::cerr << usage;
  return 2;
}
