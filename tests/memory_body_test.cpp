// A constant body set with engine::set_constant_body: the same headers, body and known length as
// the library's own set_body with a memory_body of it, whatever the reply held before.
#include "engine/cpprest/memory_body.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace http = web::http;

constexpr std::string_view body = "Hello World!";
constexpr std::string_view content_type = "text/plain; charset=utf-8";

std::map<std::string, std::string> headers_of(const http::http_response& reply) {
  std::map<std::string, std::string> all;
  for (const auto& [name, value] : reply.headers()) all.emplace(name, value);
  return all;
}

std::string body_of(const http::http_response& reply) {
  return reply.extract_utf8string(true).get();
}

http::http_response with_headers(const std::vector<std::pair<std::string, std::string>>& set) {
  http::http_response reply(http::status_codes::OK);
  for (const auto& [name, value] : set) reply.headers()[name] = value;
  return reply;
}

TEST(memory_body_test, a_constant_body_is_set_as_the_library_sets_it) {
  struct reply_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
  };
  const reply_case cases[] = {
      {"no headers", {}},
      {"a content type of its own", {{"Content-Type", "application/json"}}},
      {"an empty content type", {{"content-type", ""}}},
      {"another length", {{"Content-Length", "99"}}},
      {"other headers", {{"Cache-Control", "no-store"}, {"X-Trace", "a, b"}}},
  };
  for (const reply_case& each : cases) {
    SCOPED_TRACE(each.name);
    http::http_response library = with_headers(each.before);
    library.set_body(concurrency::streams::istream(concurrency::streams::streambuf<std::uint8_t>(
                         std::make_shared<engine::memory_body>(body))),
                     body.size(), std::string(content_type));
    http::http_response engine = with_headers(each.before);
    engine::set_constant_body(engine, body, content_type);

    EXPECT_EQ(headers_of(engine), headers_of(library));
    // The length is known at once: reading the body never waits.
    const auto engine_length = pplx::create_task(engine._get_impl()->_get_data_available());
    const auto library_length = pplx::create_task(library._get_impl()->_get_data_available());
    ASSERT_TRUE(engine_length.is_done());
    ASSERT_TRUE(library_length.is_done());
    EXPECT_EQ(engine_length.get(), library_length.get());
    // Read once: a read consumes the stream.
    const std::string engine_body = body_of(engine);
    EXPECT_EQ(engine_body, body_of(library));
    EXPECT_EQ(engine_body, std::string(body));
  }
}

// Replies set in turn on a thread with a cache, each with another length or content type than
// the one before, or the same again: each has its own headers, as the library sets them, also
// once the cache is gone.
TEST(memory_body_test, constant_bodies_set_in_turn_have_their_own_headers) {
  std::optional<engine::constant_headers_cache> cache(std::in_place);
  struct body_case {
    std::string_view body;
    std::string_view content_type;
  };
  const body_case cases[] = {
      {body, content_type},
      {body, content_type},
      {"Hello World, again!", content_type},
      {"Hello World, again!", "application/json"},
      {body, "application/json"},
      {{}, content_type},
      {body, content_type},
      {"without the cache", content_type},
  };
  for (const body_case& each : cases) {
    if (each.body == "without the cache") cache.reset();
    SCOPED_TRACE(std::string(each.body) + " as " + std::string(each.content_type));
    http::http_response library(http::status_codes::OK);
    library.set_body(concurrency::streams::istream(concurrency::streams::streambuf<std::uint8_t>(
                         std::make_shared<engine::memory_body>(each.body))),
                     each.body.size(), std::string(each.content_type));
    http::http_response engine(http::status_codes::OK);
    engine::set_constant_body(engine, each.body, each.content_type);
    EXPECT_EQ(headers_of(engine), headers_of(library));
    EXPECT_EQ(body_of(engine), std::string(each.body));
    // The reply's headers are its own: changing them leaves the next reply's alone.
    engine.headers()[http::header_names::content_type] = "text/html";
  }
}

TEST(memory_body_test, an_empty_constant_body_has_length_zero) {
  http::http_response reply(http::status_codes::OK);
  engine::set_constant_body(reply, {}, content_type);
  EXPECT_EQ(reply.headers().content_length(), 0u);
  EXPECT_EQ(reply.headers().content_type(), std::string(content_type));
  EXPECT_EQ(body_of(reply), "");
}

}  // namespace
