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

namespace handlers {

void handle_get(web::http::http_request request);
void handle_put(web::http::http_request request);
void handle_post(web::http::http_request request);
void handle_delete(web::http::http_request request);

}  // namespace handlers
