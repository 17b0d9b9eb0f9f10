// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The host side of a cheaper reply (see reply_override.h): the library's reply and its
// _reply_impl, less the continuation on a task already complete without fault.
#include "cpprest/reply_override.h"

#include "cpprest/library_pin.h"

#include <cpprest/details/http_server.h>
#include <cpprest/details/http_server_api.h>
#include <cpprest/http_msg.h>

#include <cstdlib>

namespace web::http::details {

// Exported by the library, declared in one of its source headers only.
utility::string_t get_default_reason_phrase(status_code code);

pplx::task<void> _http_request::reply(const http_response& response) {
  const long expected = 0;
  const long desired = 1;
  switch (pplx::details::atomic_compare_exchange(m_initiated_response, desired, expected)) {
    case 0: break;
    case 1: throw http_exception("Error: trying to send multiple responses to an HTTP request");
    case 2: return pplx::task_from_result();  // answered already, as the server shut down
    default: std::abort();
  }
  http_response given = response;
  if (given.reason_phrase().empty()) {
    given.set_reason_phrase(get_default_reason_phrase(given.status_code()));
  }
  pplx::task<void> completed;
  auto* const server = experimental::details::http_server_api::server_api();
  if (m_server_context && server != nullptr) {
    given._set_server_context(std::move(m_server_context));
    completed = server->respond(given);
    // Anything but a task complete without fault may yet fault; observed, as the library does,
    // so that its exception never goes unobserved (a default task throws here, as there).
    const auto& state = completed._GetImpl();
    if (!state || !state->_IsCompleted()) {
      completed.then([](pplx::task<void> done) {
        try {
          done.wait();
        } catch (...) {
        }
      });
    }
  } else {
    // Replied locally, with no server to send it (a client's pipeline stage): done at once.
    completed = pplx::task_from_result();
  }
  m_response.set(given);
  return completed;
}

}  // namespace web::http::details
