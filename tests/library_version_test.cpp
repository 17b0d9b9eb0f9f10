// The run-time check of the loaded cpprestsdk: the version read from the library this process
// loaded, and from stand-in bytes.
#include "engine/cpprest/library_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(library_version_test, the_loaded_library_is_the_one_built_for) {
  const std::optional<std::string> path = engine::loaded_library_path();
  // Ends the test when no path is found, since the next line dereferences it.
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("libcpprest.so"), std::string::npos) << *path;
  EXPECT_EQ(engine::loaded_library_version(), engine::built_library_version());
  // Pinned as a literal, so building against another cpprestsdk version fails here until this line
  // is changed too.
  EXPECT_EQ(engine::built_library_version(), "2.10.18");
  EXPECT_NO_THROW(engine::check_loaded_library_version());
}

TEST(library_version_test, the_version_is_read_from_the_user_agent_text) {
  using namespace std::string_literals;
  struct file_case {
    std::string content;
    std::optional<std::string> version;
  };
  // The s suffix keeps the embedded NULs, where a plain literal would be cut at the first. "\x7f"
  // stands apart from "ELF" because the E would be read as another hex digit. In the second case a
  // marker without a number is passed over for the later 3.0.1; in the third, "-extra" before the
  // NUL rules the version out.
  const file_case cases[] = {
      {"\x7f" "ELF\0\0cpprestsdk/2.10.19\0more"s, "2.10.19"},
      {"a text about cpprestsdk/ and then\0cpprestsdk/3.0.1\0"s, "3.0.1"},
      {"cpprestsdk/2.10.18-extra\0"s, std::nullopt},
      {"no marker at all"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const file_case& each : cases) {
    EXPECT_EQ(engine::library_version_in(each.content), each.version) << each.content;
  }
}

}  // namespace
