// libFuzzer target: arbitrary bytes from a client, through the engine's request reader, the
// translation into cpprestsdk's request, the dispatch by path and method, the module's own
// handlers, and the answer encoded from their reply as the engine sends it. The first byte sets
// how the rest is cut into reads, as the network would cut it.
#include "cpprest/listener_table.h"
#include "http1/request_reader.h"
#include "cpprest/translation.h"
#include "handlers/handlers.h"

#include "actors/log.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace {

struct fixture {
  fixture() : listener(web::uri("http://127.0.0.1:8080")) {
    actors::log::write_to_file("/dev/null");
    for (const handlers::method_row& row : handlers::method_table) {
      listener.m_supported_methods[*row.method] = row.handle;
    }
    table.add(&listener);
  }
  engine::library_listener listener;
  engine::listener_table table{1};  // dispatched from this one thread, as reader 0
};

// The answer the engine would send for the reply the request got (handlers and the library both
// reply before dispatch returns).
void encode_reply(const web::http::http_request& request, bool head, unsigned version) {
  const pplx::task<web::http::http_response> replied = request.get_response();
  if (!replied.is_done()) return;
  const web::http::http_response reply = replied.get();
  std::string wire;
  try {
    engine::append_answer_in_memory(wire, reply, head, engine::reply_asks_to_close(reply),
                                    version);
  } catch (const std::exception&) {
    // a reply HTTP cannot carry: the engine answers 500 instead
    engine::append_error_answer(wire, boost::beast::http::status::internal_server_error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fixture everything;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  engine::request_reader reader(4096, 4096);
  boost::beast::flat_buffer input;
  for (std::size_t at = 1; at < size;) {
    const std::size_t count = std::min(piece, size - at);
    auto space = input.prepare(count);
    std::memcpy(space.data(), data + at, count);
    input.commit(count);
    at += count;
    for (;;) {
      const auto progress = reader.parse(input);
      if (progress == engine::request_reader::progress::rejected) return 0;
      if (progress == engine::request_reader::progress::need_more) break;
      // The header is whole and a body follows: the engine goes on once memory is granted.
      if (progress != engine::request_reader::progress::complete) continue;
      const bool head = reader.message().method() == boost::beast::http::verb::head;
      const unsigned version = reader.message().version();
      try {
        web::http::http_request request =
            engine::to_library_request(reader.message(), "127.0.0.1", nullptr,
                                       pplx::task_from_result());
        everything.table.dispatch(request, 0);
        encode_reply(request, head, version);
      } catch (const web::uri_exception&) {
        // refused as 400 by the engine
      }
      reader.reset();
    }
  }
  return 0;
}
