// The module exports its two entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> exported_symbols(const std::string& library) {
  const std::string command = "nm -D --defined-only '" + library + "'";
  // pclose as the deleter closes the pipe and waits for nm on return. It is not called for a null
  // pointer, so a failed popen gives an empty set.
  const std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  char line[1024];
  while (output && std::fgets(line, sizeof line, output.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A line with fewer than three fields adds no name.
    if (fields >> address >> kind >> name) names.insert(name);
  }
  return names;
}

TEST(exports_test, only_the_two_entry_points) {
  EXPECT_EQ(exported_symbols(HELLO_SERVICE_MODULE),
            (std::set<std::string>{"OnInitialize", "OnShutdown"}));
}

}  // namespace
