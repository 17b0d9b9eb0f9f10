// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Requests made the library's, and its replies made answers for the HTTP/1.1 writer.
#include "cpprest/translation.h"

#include "cpprest/request_pool.h"
#include "engine/cpprest/memory_body.h"
#include "http1/request_target.h"

#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <utility>

namespace engine {
namespace {

namespace http = web::http;

}  // namespace

const web::uri& last_target_uri::of(std::string_view target) {
  if (known_ && target == target_) return uri_;
  known_ = false;
  uri_ = web::uri(uri_safe_target(target));
  target_.assign(target.data(), target.size());
  known_ = true;
  return uri_;
}

http::http_request to_library_request(request_message& message, const std::string& remote_address,
                                      std::unique_ptr<http::details::_http_server_context> context,
                                      const pplx::task<void>& closed,
                                      void (*on_body_freed)(std::size_t), last_target_uri* uris) {
  http::http_request request = pooled_request(std::move(context));
  const auto& impl = request._get_impl();
  // Assigned in place, as set_method and set_request_uri would copy them.
  impl->method().assign(message.method_string().data(), message.method_string().size());
  const boost::beast::string_view target = message.target();
  if (uris != nullptr) {
    impl->request_uri() = uris->of({target.data(), target.size()});
  } else {
    impl->request_uri() = web::uri(uri_safe_target({target.data(), target.size()}));
  }
  impl->_set_http_version({static_cast<uint8_t>(message.version() / 10),
                           static_cast<uint8_t>(message.version() % 10)});
  impl->_set_remote_address(remote_address);
  http::http_headers& headers = request.headers();
  // As http_headers::add combines them, without its copy of each value.
  for (const auto& field : message) {
    std::string& value = headers[std::string(field.name_string())];
    const boost::beast::string_view added = field.value();
    if (!value.empty()) value += ", ";
    value.append(added.data(), added.size());
  }
  // The body is complete before the handler runs, so extract_string and the like never wait.
  std::vector<std::uint8_t>& body = message.body();
  const std::size_t size = body.size();
  impl->set_instream(concurrency::streams::istream(concurrency::streams::streambuf<std::uint8_t>(
      std::make_shared<memory_body>(std::move(body), closed, on_body_freed))));
  // What _complete does for a stream given from outside, without creating a task on the
  // library's global scheduler, which every thread would contend for.
  impl->_get_data_available().set(size);
  return request;
}

void append_answer(std::string& wire, const http::http_response& reply, std::string_view body,
                   bool head_request, bool close, unsigned request_version,
                   kept_answer_head* kept) {
  append_answer(wire,
                answer<http::http_headers>{reply.status_code(), reply.reason_phrase(),
                                           reply.headers(), body, close},
                answered_request{head_request, request_version}, kept);
}

bool append_answer_in_memory(std::string& wire, const http::http_response& reply,
                             bool head_request, bool close, unsigned request_version,
                             kept_answer_head* kept) {
  // Never a null pointer for an empty body, which the answer's memcpy may not be given.
  constexpr std::string_view no_body("", 0);
  const auto& stream = reply._get_impl()->instream();
  if (!stream) {
    append_answer(wire, reply, no_body, head_request, close, request_version, kept);
    return true;
  }
  auto buffer = stream.streambuf();
  // A seekable buffer that lends its bytes holds all of them; others (a producer/consumer
  // buffer, a file) may still be filling.
  std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (!buffer.can_seek() || !buffer.acquire(bytes, count)) return false;
  // Given back however the answer turns out, as reading a string of it did.
  struct give_back {
    concurrency::streams::streambuf<std::uint8_t>& buffer;
    std::uint8_t* bytes;
    std::size_t count;
    ~give_back() { buffer.release(bytes, count); }
  } const lent{buffer, bytes, count};
  const std::string_view body =
      count == 0 ? no_body : std::string_view(reinterpret_cast<const char*>(bytes), count);
  append_answer(wire, reply, body, head_request, close, request_version, kept);
  return true;
}

// A walk over the few headers a reply has, rather than a look-up by the library's
// case-insensitive order, which compares locale-aware a character at a time.
bool reply_asks_to_close(const http::http_response& reply) {
  for (const auto& [name, value] : reply.headers()) {
    if (boost::beast::iequals(name, "Connection")) return boost::beast::iequals(value, "close");
  }
  return false;
}

}  // namespace engine
