#include "translation.h"

#include "http_date.h"
#include "request_target.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <cpprest/containerstream.h>

#include <string_view>
#include <utility>

namespace engine {
namespace {

namespace beast_http = boost::beast::http;
namespace http = web::http;

bool has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void finish_headers(answer_message& answer, bool close, unsigned request_version) {
  if (answer.find(beast_http::field::date) == answer.end()) {
    const std::string_view date = http_date_now();
    answer.set(beast_http::field::date, boost::beast::string_view(date.data(), date.size()));
  }
  if (close) {
    answer.set(beast_http::field::connection, "close");
  } else if (request_version == 10) {
    answer.set(beast_http::field::connection, "keep-alive");
  }
}

}  // namespace

http::http_request to_library_request(request_message& message, const std::string& remote_address,
                                      std::unique_ptr<http::details::_http_server_context> context) {
  http::http_request request = http::http_request::_create_request(std::move(context));
  request.set_method(std::string(message.method_string()));
  const boost::beast::string_view target = message.target();
  request.set_request_uri(web::uri(uri_safe_target({target.data(), target.size()})));
  const auto& impl = request._get_impl();
  impl->_set_http_version({static_cast<uint8_t>(message.version() / 10),
                           static_cast<uint8_t>(message.version() % 10)});
  impl->_set_remote_address(remote_address);
  http::http_headers& headers = request.headers();
  for (const auto& field : message) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  // The body is complete before the handler runs, so extract_string and the like never wait.
  std::vector<std::uint8_t>& body = message.body();
  const std::size_t size = body.size();
  impl->set_instream(concurrency::streams::bytestream::open_istream(std::move(body)));
  // What _complete does for a stream given from outside, without creating a task on the
  // library's global scheduler, which every thread would contend for.
  impl->_get_data_available().set(size);
  return request;
}

std::optional<std::string> body_in_memory(const http::http_response& reply) {
  const auto& stream = reply._get_impl()->instream();
  if (!stream) return std::string();
  auto buffer = stream.streambuf();
  // A seekable buffer that lends its bytes holds all of them; others (a producer/consumer
  // buffer, a file) may still be filling.
  std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (!buffer.can_seek() || !buffer.acquire(bytes, count)) return std::nullopt;
  std::string body(reinterpret_cast<const char*>(bytes), count);
  buffer.release(bytes, count);
  return body;
}

answer_message to_answer(const http::http_response& reply, std::string body, bool head_request,
                         bool close, unsigned request_version) {
  answer_message answer;
  answer.version(11);
  answer.result(reply.status_code());
  answer.reason(reply.reason_phrase());
  const bool bodiless = has_no_body(reply.status_code());
  bool length_set = false;
  for (const auto& [name, value] : reply.headers()) {
    // The engine frames the body itself: the length is what is really sent, never chunked.
    if (boost::beast::iequals(name, "Transfer-Encoding")) continue;
    if (boost::beast::iequals(name, "Content-Length")) {
      if (!bodiless) answer.insert(beast_http::field::content_length, std::to_string(body.size()));
      length_set = true;
      continue;
    }
    // The caller has taken a reply's "close" into `close`.
    if (boost::beast::iequals(name, "Connection") && boost::beast::iequals(value, "close")) continue;
    answer.insert(name, value);
  }
  if (!length_set && !bodiless) {
    answer.insert(beast_http::field::content_length, std::to_string(body.size()));
  }
  if (!head_request && !bodiless) answer.body() = std::move(body);
  finish_headers(answer, close, request_version);
  return answer;
}

bool reply_asks_to_close(const http::http_response& reply) {
  std::string value;
  return reply.headers().match("Connection", value) && boost::beast::iequals(value, "close");
}

answer_message error_answer(beast_http::status status) {
  answer_message answer{status, 11};
  answer.set(beast_http::field::content_length, "0");
  finish_headers(answer, true, 11);
  return answer;
}

}  // namespace engine
