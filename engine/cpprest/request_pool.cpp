// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The library's requests made again from spare ones.
#include "cpprest/request_pool.h"

#include <utility>

namespace engine {

namespace http = web::http;
using http::details::_http_request;
using http::details::http_msg_base;

// The members below are the library's private and protected state, named through explicit
// instantiations, which the language lets name them; their types are checked against the
// library's headers here.
namespace {

template <typename Tag, typename Tag::type Member>
struct named_member {
  friend typename Tag::type member(Tag) { return Member; }
};

#define HELLO_LIBRARY_MEMBER(tag, owner, field, field_type) \
  struct tag {                                              \
    using type = field_type owner::*;                       \
    friend type member(tag);                                \
  };                                                        \
  template struct named_member<tag, &owner::field>

HELLO_LIBRARY_MEMBER(request_impl, http::http_request, _m_impl,
                     std::shared_ptr<_http_request>);
HELLO_LIBRARY_MEMBER(initiated_response, _http_request, m_initiated_response,
                     pplx::details::atomic_long);
HELLO_LIBRARY_MEMBER(base_uri, _http_request, m_base_uri, web::uri);
HELLO_LIBRARY_MEMBER(progress_handler, _http_request, m_progress_handler,
                     std::shared_ptr<http::progress_handler>);
HELLO_LIBRARY_MEMBER(response_event, _http_request, m_response,
                     pplx::task_completion_event<http::http_response>);
HELLO_LIBRARY_MEMBER(compressor, http_msg_base, m_compressor,
                     std::unique_ptr<http::compression::compress_provider>);
HELLO_LIBRARY_MEMBER(decompressor, http_msg_base, m_decompressor,
                     std::unique_ptr<http::compression::decompress_provider>);
HELLO_LIBRARY_MEMBER(decompressors, http_msg_base, m_decompressors,
                     std::vector<std::shared_ptr<http::compression::decompress_factory>>);
HELLO_LIBRARY_MEMBER(out_stream, http_msg_base, m_outStream, concurrency::streams::ostream);
HELLO_LIBRARY_MEMBER(default_out_stream, http_msg_base, m_default_outstream, bool);
HELLO_LIBRARY_MEMBER(length_event, http_msg_base, m_data_available,
                     pplx::task_completion_event<utility::size64_t>);
HELLO_LIBRARY_MEMBER(response_event_impl, pplx::task_completion_event<http::http_response>,
                     _M_Impl,
                     std::shared_ptr<pplx::details::_Task_completion_event_impl<http::http_response>>);
HELLO_LIBRARY_MEMBER(length_event_impl, pplx::task_completion_event<utility::size64_t>, _M_Impl,
                     std::shared_ptr<pplx::details::_Task_completion_event_impl<utility::size64_t>>);

#undef HELLO_LIBRARY_MEMBER

thread_local request_pool* this_threads_pool = nullptr;
thread_local std::uint64_t reused_on_this_thread = 0;

// A response with no state: what a reset event holds until it is set, as nothing reads it before
// (a fresh event holds a default response, which costs two allocations); copied without touching
// a reference count.
http::http_response stateless_response() {
  http::http_response made;
  http::http_response taken(std::move(made));
  return made;
}

// A completion event as a fresh one, in place when nothing else shares it.
template <typename Value, typename Tag>
void make_fresh(pplx::task_completion_event<Value>& event, Tag impl_tag, const Value& blank) {
  auto& impl = event.*member(impl_tag);
  if (!impl || impl.use_count() != 1 || !impl->_M_tasks.empty()) {
    event = pplx::task_completion_event<Value>();
    return;
  }
  impl->_M_value.Set(blank);
  impl->_M_exceptionHolder.reset();
  impl->_M_fHasValue = false;
  impl->_M_fIsCanceled = false;
}

// What the library's constructor gives, but for what pooled_request sets itself (the server
// context) and what the engine sets on every request before anyone sees it (method, URI,
// version, remote address, body). The base URI is set only by a client that sends the request
// on (a proxying handler), so it is reset only then: copying a blank URI costs 250 instructions.
void reset(_http_request& request, const http::http_response& no_response) {
  request.*member(initiated_response{}) = 0;
  request._set_server_context(nullptr);
  request.set_cancellation_token(pplx::cancellation_token::none());
  if (!(request.*member(base_uri{})).is_empty()) request._set_base_uri(web::uri());
  request._set_listener_path({});
  request.set_response_stream({});
  (request.*member(progress_handler{})).reset();
  make_fresh(request.*member(response_event{}), response_event_impl{}, no_response);
  (request.*member(compressor{})).reset();
  (request.*member(decompressor{})).reset();
  (request.*member(decompressors{})).clear();
  request.set_instream({});
  request.*member(out_stream{}) = concurrency::streams::ostream();
  request.*member(default_out_stream{}) = false;
  request.headers().clear();
  make_fresh(request.*member(length_event{}), length_event_impl{}, utility::size64_t{0});
}

}  // namespace

// The request's deleter: back to the pool of the thread that lets it go last, when it has one.
struct request_return {
  void operator()(_http_request* request) const noexcept {
    std::unique_ptr<_http_request> owned(request);
    request_pool* const pool = this_threads_pool;
    if (pool == nullptr || pool->spares_.size() >= request_pool::max_spares) return;
    try {
      reset(*owned, pool->no_response_);
      pool->spares_.push_back(std::move(owned));
    } catch (...) {
      // Out of memory while resetting or keeping it: deleted, as it would have been.
    }
  }
};

request_pool::request_pool()
    : shell_(http::http_request::_create_request(nullptr)),
      no_response_(stateless_response()),
      outer_(this_threads_pool) {
  spares_.reserve(max_spares);
  this_threads_pool = this;
}

request_pool::~request_pool() { this_threads_pool = outer_; }

http::http_request pooled_request(std::unique_ptr<http::details::_http_server_context> context) {
  request_pool* const pool = this_threads_pool;
  if (pool == nullptr) return http::http_request::_create_request(std::move(context));
  std::unique_ptr<_http_request> object;
  if (pool->spares_.empty()) {
    object = std::make_unique<_http_request>(std::move(context));
  } else {
    object = std::move(pool->spares_.back());
    pool->spares_.pop_back();
    object->_set_server_context(std::move(context));
    ++reused_on_this_thread;
  }
  http::http_request request = pool->shell_;
  request.*member(request_impl{}) = std::shared_ptr<_http_request>(object.release(), request_return{});
  return request;
}

std::uint64_t requests_reused_on_this_thread() { return reused_on_this_thread; }

}  // namespace engine
