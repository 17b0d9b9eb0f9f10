// The answer writer sizes an answer once and writes it in place: whatever the fields, the bytes
// it appends are exactly the answer, after what the wire held already.
#include "http1/answer_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// The answer's bytes with the Date field cut out (it changes by the second).
std::string without_date(std::string wire) {
  const std::size_t at = wire.find("Date: ");
  if (at != std::string::npos) wire.erase(at, wire.find("\r\n", at) + 2 - at);
  return wire;
}

struct written_case {
  const char* name;
  fields given;
  std::string body;
  std::string expected_header;  // after the status line, before the Date
};

TEST(answer_writer_test, an_answer_is_exactly_its_bytes_whatever_its_fields_make_room_for) {
  const std::string long_body(123456, 'b');
  const std::vector<written_case> cases{
      {"no_fields", {}, "Hello World!", "Content-Length: 12\r\n"},
      {"a_short_length_for_a_long_body", {{"Content-Length", "1"}}, long_body,
       "Content-Length: 123456\r\n"},
      // A range of fields (not the library's map) may repeat a name: each length gives way to
      // the body's, more bytes than the field had.
      {"empty_lengths_many_times", fields(12, {"Content-Length", ""}), long_body, [] {
         std::string twelve;
         for (int i = 0; i < 12; ++i) twelve += "Content-Length: 123456\r\n";
         return twelve;
       }()},
      {"a_field_of_its_own", {{"X-A", "b"}}, "", "X-A: b\r\nContent-Length: 0\r\n"},
  };
  for (const written_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = "before";
    engine::append_answer(wire, engine::answer<fields>{200, {}, c.given, c.body, false}, {});
    EXPECT_EQ(without_date(wire),
              "beforeHTTP/1.1 200 OK\r\n" + c.expected_header + "\r\n" + c.body);
  }
}

}  // namespace
