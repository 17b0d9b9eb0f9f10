// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// A whole body in memory for cpprestsdk's messages (a request body already read, a constant reply
// body), in a read-only stream buffer that makes no task to exist or to be destroyed. The
// library's own memory buffers close themselves when destroyed, creating two tasks each on the
// library's global scheduler (a lock and a reference count that every thread shares). Reads
// behave as the library's container buffers do (positions, seeking, acquire), so the engine
// sends such a body straight from memory. Not thread-safe, as the library's buffers are not: one
// reader at a time.
#pragma once

#include <cpprest/astreambuf.h>
#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class memory_body final : public concurrency::streams::details::streambuf_state_manager<std::uint8_t> {
 public:
  // Holds `bytes`; `closed` is a complete task, returned for the close of the read head.
  // `on_freed`, when given, is called with the capacity of `bytes` as the buffer is destroyed,
  // on whichever thread drops it last (the engine counts the memory of request bodies).
  memory_body(std::vector<std::uint8_t> bytes, pplx::task<void> closed,
              void (*on_freed)(std::size_t) = nullptr);
  ~memory_body() override;
  // Reads `constant`, which outlives the buffer (a string literal); a close returns a new
  // complete task.
  explicit memory_body(std::string_view constant);

  bool can_seek() const override { return is_open(); }
  bool has_size() const override { return is_open(); }
  utility::size64_t size() const override { return size_; }
  std::size_t buffer_size(std::ios_base::openmode) const override { return 0; }
  void set_buffer_size(std::size_t, std::ios_base::openmode) override {}
  std::size_t in_avail() const override { return size_ - position_; }
  pos_type getpos(std::ios_base::openmode mode) const override;
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override;
  bool acquire(std::uint8_t*& pointer, std::size_t& count) override;
  void release(std::uint8_t* pointer, std::size_t count) override;

 private:
  pplx::task<int_type> _putc(std::uint8_t) override { return finished(traits::eof()); }
  pplx::task<std::size_t> _putn(const std::uint8_t*, std::size_t) override { return finished<std::size_t>(0); }
  pplx::task<int_type> _bumpc() override { return finished(read_byte(true)); }
  int_type _sbumpc() override { return read_byte(true); }
  pplx::task<int_type> _getc() override { return finished(read_byte(false)); }
  int_type _sgetc() override { return read_byte(false); }
  pplx::task<int_type> _nextc() override;
  pplx::task<int_type> _ungetc() override;
  pplx::task<std::size_t> _getn(std::uint8_t* pointer, std::size_t count) override {
    return finished(read(pointer, count, true));
  }
  std::size_t _scopy(std::uint8_t* pointer, std::size_t count) override {
    return read(pointer, count, false);
  }
  pplx::task<bool> _sync() override { return finished(true); }
  std::uint8_t* _alloc(std::size_t) override { return nullptr; }
  void _commit(std::size_t) override {}
  pplx::task<void> _close_read() override;

  // Reads are rare (most handlers never read a body), so their tasks are the library's usual.
  template <typename Value>
  static pplx::task<Value> finished(Value value) {
    return pplx::task_from_result<Value>(value);
  }
  int_type read_byte(bool advance);
  std::size_t read(std::uint8_t* pointer, std::size_t count, bool advance);

  std::vector<std::uint8_t> owned_;
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
  pplx::task<void> closed_;  // empty for a constant
  void (*on_freed_)(std::size_t) = nullptr;
};

// Gives `reply` the body `constant` (which outlives the reply: a string literal) in a memory_body,
// with the headers and the known length that
// `reply.set_body(istream(memory_body(constant)), constant.size(), std::string(content_type))`
// gives: Content-Length set, Content-Type set to `content_type` unless the reply has one already.
// Without that call's two copies of the content type, its second look-up of the map and its
// conversion of the length through a string stream; on a reply without headers, on a thread
// with a constant_headers_cache, a copy of the two that cache holds. Throws std::bad_alloc;
// safe on many threads for different replies, not for one reply, as the library's messages are.
void set_constant_body(web::http::http_response& reply, std::string_view constant,
                       std::string_view content_type);

// While it lives, set_constant_body on the thread that made it copies the Content-Length and
// Content-Type it set last (for the same length and type) into a reply without headers, instead
// of building them in the library's case-insensitive map each time. Made and destroyed on one
// thread (an engine worker, around its event loop), innermost first when nested; not copyable.
class constant_headers_cache {
 public:
  constant_headers_cache();
  ~constant_headers_cache();
  constant_headers_cache(const constant_headers_cache&) = delete;
  constant_headers_cache& operator=(const constant_headers_cache&) = delete;

  // The two headers for a body of `length` bytes and `content_type`. Throws std::bad_alloc.
  const web::http::http_headers& headers_of(std::size_t length, std::string_view content_type);

 private:
  constant_headers_cache* previous_;
  std::size_t length_ = 0;
  std::string content_type_;
  web::http::http_headers headers_;
  bool known_ = false;
};

}  // namespace engine
