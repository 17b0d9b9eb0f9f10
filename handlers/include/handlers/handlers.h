// The four method handlers. Each answers its request with 200, "Hello World!" as
// "text/plain; charset=utf-8", without waiting for the reply to be sent, then posts one line at
// level info: "Serviced a <METHOD> request for <request URI>", with GET, PUT, POST or DEL as the
// method word. Nothing of the request but its URI is read.
//
// Stateless and safe to call from many threads at once. Exceptions (from building the reply or
// from the log) are not caught; once the reply was handed to the library, a failed send is
// observed and dropped by the library, so it never ends the process.
#pragma once

#include <cpprest/http_msg.h>

#include <array>

namespace handlers {

using method_handler = void (*)(web::http::http_request request);

// The text that starts a handler's log line; it names the method.
template <const wchar_t* LogPrefix>
void answer_and_log(web::http::http_request request);

inline constexpr wchar_t get_prefix[] = L"Serviced a GET request for ";
inline constexpr wchar_t put_prefix[] = L"Serviced a PUT request for ";
inline constexpr wchar_t post_prefix[] = L"Serviced a POST request for ";
inline constexpr wchar_t delete_prefix[] = L"Serviced a DEL request for ";

inline constexpr method_handler handle_get = &answer_and_log<get_prefix>;
inline constexpr method_handler handle_put = &answer_and_log<put_prefix>;
inline constexpr method_handler handle_post = &answer_and_log<post_prefix>;
inline constexpr method_handler handle_delete = &answer_and_log<delete_prefix>;

struct method_row {
  const web::http::method* method;
  method_handler handle;
};

// Every method the module answers, in the order the listener registers them.
inline const std::array<method_row, 4> method_table{{
    {&web::http::methods::GET, handle_get},
    {&web::http::methods::PUT, handle_put},
    {&web::http::methods::POST, handle_post},
    {&web::http::methods::DEL, handle_delete},
}};

}  // namespace handlers
