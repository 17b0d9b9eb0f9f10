// The answer writer sizes an answer once and writes it in place: whatever the fields, the bytes
// it appends are exactly the answer, after what the wire held already.
#include "http1/answer_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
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

// An answer written from the kept head of the answer before it is exactly the answer written
// afresh: each step below changes one part of the one before it (or none), and the writer must
// notice every change that changes the bytes.
struct kept_case {
  const char* name;
  unsigned status;
  std::string reason;
  fields given;
  std::string body;
  bool close;
  engine::answered_request request;
};

TEST(answer_writer_test, an_answer_from_the_kept_head_is_the_answer_written_afresh) {
  const fields usual{{"Content-Length", "12"}, {"Content-Type", "text/plain; charset=utf-8"}};
  const std::vector<kept_case> steps{
      {"first", 200, "", usual, "Hello World!", false, {}},
      {"the_same_again", 200, "", usual, "Hello World!", false, {}},
      {"another_body_of_the_same_length", 200, "", usual, "Hello Earth!", false, {}},
      {"another_length", 200, "", usual, "Hello World!!", false, {}},
      {"another_status", 404, "", usual, "Hello World!!", false, {}},
      {"a_reason_of_its_own", 404, "Not Here", usual, "Hello World!!", false, {}},
      {"another_value", 404, "Not Here", {usual[0], {"Content-Type", "text/html"}},
       "Hello World!!", false, {}},
      {"another_name", 404, "Not Here", {usual[0], {"Content-Typf", "text/html"}},
       "Hello World!!", false, {}},
      {"one_field_more", 404, "Not Here", {usual[0], {"Content-Typf", "text/html"}, {"X-A", "b"}},
       "Hello World!!", false, {}},
      {"one_field_less", 404, "Not Here", {usual[0], {"Content-Typf", "text/html"}},
       "Hello World!!", false, {}},
      {"the_fields_in_another_order", 200, "", {usual[1], usual[0]}, "Hello World!", false, {}},
      {"closing", 200, "", {usual[1], usual[0]}, "Hello World!", true, {}},
      {"keeping_alive_again", 200, "", {usual[1], usual[0]}, "Hello World!", false, {}},
      {"for_a_head_request", 200, "", usual, "Hello World!", false, {true, 11}},
      {"for_http_1_0", 200, "", usual, "Hello World!", false, {false, 10}},
      {"its_connection_field_dropped", 200, "", {{"Connection", "keep-alive"}}, "Hello World!",
       false, {false, 10}},
      {"its_connection_field_kept", 200, "", {{"Connection", "keep-alive"}}, "Hello World!", false,
       {}},
      {"a_date_of_its_own", 200, "", {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "Hello World!",
       false, {}},
      {"the_date_again", 200, "", {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "Hello World!",
       false, {}},
      {"without_a_body", 204, "", usual, "Hello World!", false, {}},
      {"its_body_again", 200, "", usual, "Hello World!", false, {}},
      {"a_head_too_large_to_keep", 200, "", {{"X-Large", std::string(2000, 'x')}}, "a", false,
       {}},
      {"the_large_head_again", 200, "", {{"X-Large", std::string(2000, 'x')}}, "a", false, {}},
      {"a_small_one_after_it", 200, "", usual, "Hello World!", false, {}},
  };
  engine::kept_answer_head kept;
  for (const kept_case& step : steps) {
    SCOPED_TRACE(step.name);
    const engine::answer<fields> what{step.status, step.reason, step.given, step.body, step.close};
    std::string afresh = "before";
    engine::append_answer(afresh, what, step.request);
    std::string from_kept = "before";
    engine::append_answer(from_kept, what, step.request, &kept);
    // The Date may have turned to the next second between the two.
    EXPECT_EQ(without_date(from_kept), without_date(afresh));
    EXPECT_EQ(from_kept.find("Date: "), afresh.find("Date: "));
    EXPECT_EQ(from_kept.size(), afresh.size());
  }
}

// A reply that cannot go on the wire is refused whether or not a head is kept, and refusing it
// leaves the kept head to the answer before it.
TEST(answer_writer_test, an_unsendable_answer_is_refused_beside_a_kept_head) {
  const fields sound{{"X-A", "b"}};
  const fields split{{"X-A", "b\r\nSet-Cookie: x=1"}};
  engine::kept_answer_head kept;
  std::string wire;
  engine::append_answer(wire, engine::answer<fields>{200, {}, sound, "a", false}, {}, &kept);
  std::string refused = "before";
  EXPECT_THROW(engine::append_answer(refused, engine::answer<fields>{200, {}, split, "a", false},
                                     {}, &kept),
               std::invalid_argument);
  EXPECT_EQ(refused, "before");
  std::string again;
  engine::append_answer(again, engine::answer<fields>{200, {}, sound, "a", false}, {}, &kept);
  EXPECT_EQ(without_date(again), without_date(wire));
}

}  // namespace
