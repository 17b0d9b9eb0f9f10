// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// What travels with a request through cpprestsdk and comes back with its reply: the connection
// to answer on. Weak, so that a reply given after the connection closed is simply dropped.
// Made on the connection's worker and not changed after; readable from any thread.
#pragma once

#include "cpprest/library_pin.h"

#include <cpprest/http_msg.h>

#include <memory>

namespace engine {

class connection;

struct request_context final : web::http::details::_http_server_context {
  explicit request_context(std::weak_ptr<connection> on) : answer_on(std::move(on)) {}
  std::weak_ptr<connection> answer_on;
};

}  // namespace engine
