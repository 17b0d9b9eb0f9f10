// libFuzzer target: arbitrary bytes from a client, through the engine's request reader, the
// translation into cpprestsdk's request, the dispatch by path and method, and the module's own
// handlers. The first byte sets how the rest is cut into reads, as the network would cut it.
#include "engine/listener_table.h"
#include "engine/request_reader.h"
#include "engine/translation.h"
#include "handlers/handlers.h"

#include "actors/log.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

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
  engine::listener_table table;
};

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
      if (progress != engine::request_reader::progress::complete) break;
      try {
        web::http::http_request request =
            engine::to_library_request(reader.message(), "127.0.0.1", nullptr);
        everything.table.dispatch(request);
      } catch (const web::uri_exception&) {
        // refused as 400 by the engine
      }
      reader.reset();
    }
  }
  return 0;
}
