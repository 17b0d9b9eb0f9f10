#include "handlers/handlers.h"

#include "actors/log.h"
#include "engine/cpprest/memory_body.h"

#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace handlers {
namespace {

// The library's text type is UTF-8, so the body and the whole content type are given in their
// final form; the library sends them as they are. Plain arrays, not std::string objects: a
// process may exit with the listener open, and handlers still running then must not meet
// constants that static destruction has already destroyed.
constexpr char hello_body[] = "Hello World!";
constexpr char hello_content_type[] = "text/plain; charset=utf-8";

// The body is read from the constant itself, in a stream buffer that creates no task when it is
// destroyed (the library's string body creates two, on a scheduler every thread shares), and set
// with its headers without the library's copies of the content type; the reply is the same, byte
// for byte. The task that reply returns is dropped unwaited. A send that
// fails (the client went away) leaves its exception in that task, and the library attaches a
// continuation of its own that observes it, so the exception never ends the process.
void reply_hello(const web::http::http_request& request) {
  constexpr std::string_view body(hello_body);
  web::http::http_response reply(web::http::status_codes::OK);
  engine::set_constant_body(reply, body, hello_content_type);
  request.reply(reply);
}

// The library refuses request targets that are not ASCII, so the URI text is nearly always
// widened byte by byte; anything else goes through the UTF-8 decoder.
void append_wide(std::wstring& line, const std::string& utf8) {
  const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    line.append(utf8.begin(), utf8.end());
  } else {
    line += boost::locale::conv::utf_to_utf<wchar_t>(utf8);
  }
}

}  // namespace

template <const wchar_t* LogPrefix>
void answer_and_log(web::http::http_request request) {
  reply_hello(request);
  const std::string uri = request.request_uri().to_string();
  const std::wstring_view log_prefix = LogPrefix;
  std::wstring line;
  line.reserve(log_prefix.size() + uri.size());
  line += log_prefix;
  append_wide(line, uri);
  actors::log::post(actors::log_level::info, line);
}

template void answer_and_log<get_prefix>(web::http::http_request);
template void answer_and_log<put_prefix>(web::http::http_request);
template void answer_and_log<post_prefix>(web::http::http_request);
template void answer_and_log<delete_prefix>(web::http::http_request);

}  // namespace handlers
