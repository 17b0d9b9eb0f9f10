// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// A body in memory as a library stream buffer.
#include "engine/cpprest/memory_body.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace engine {
namespace {

memory_body::pos_type position_at(std::size_t offset) {
  return memory_body::pos_type(static_cast<std::streamoff>(offset));
}

}  // namespace

memory_body::memory_body(std::vector<std::uint8_t> bytes, pplx::task<void> closed,
                         void (*on_freed)(std::size_t))
    : streambuf_state_manager(std::ios_base::in),
      owned_(std::move(bytes)),
      bytes_(owned_.data()),
      size_(owned_.size()),
      closed_(std::move(closed)),
      on_freed_(on_freed) {}

memory_body::~memory_body() {
  if (on_freed_ != nullptr) on_freed_(owned_.capacity());
}

memory_body::memory_body(std::string_view constant)
    : streambuf_state_manager(std::ios_base::in),
      bytes_(reinterpret_cast<const std::uint8_t*>(constant.data())),
      size_(constant.size()) {}

memory_body::pos_type memory_body::getpos(std::ios_base::openmode mode) const {
  if ((mode & std::ios_base::in) && !can_read()) return static_cast<pos_type>(traits::eof());
  if (mode & std::ios_base::out) return static_cast<pos_type>(traits::eof());
  return position_at(position_);
}

// As the library's container buffers: the read head moves anywhere from the start to the end,
// never beyond.
memory_body::pos_type memory_body::seekpos(pos_type position, std::ios_base::openmode mode) {
  if (position >= pos_type(0) && (mode & std::ios_base::in) && can_read() &&
      position <= position_at(size_)) {
    position_ = static_cast<std::size_t>(position);
    return position_at(position_);
  }
  return static_cast<pos_type>(traits::eof());
}

memory_body::pos_type memory_body::seekoff(off_type offset, std::ios_base::seekdir way,
                                           std::ios_base::openmode mode) {
  switch (way) {
    case std::ios_base::beg:
      return seekpos(pos_type(offset), mode);
    case std::ios_base::cur:
      return seekpos(position_at(position_) + offset, mode);
    case std::ios_base::end:
      return seekpos(position_at(size_) + offset, mode);
    default:
      return static_cast<pos_type>(traits::eof());
  }
}

bool memory_body::acquire(std::uint8_t*& pointer, std::size_t& count) {
  pointer = nullptr;
  count = 0;
  if (!can_read()) return false;
  count = in_avail();
  // With nothing left, true and no bytes: the end of the body.
  // The library's interface lends writable bytes; nothing here writes through it.
  if (count > 0) pointer = const_cast<std::uint8_t*>(bytes_) + position_;
  return true;
}

void memory_body::release(std::uint8_t* pointer, std::size_t count) {
  if (pointer != nullptr) position_ = std::min(position_ + count, size_);
}

pplx::task<memory_body::int_type> memory_body::_nextc() {
  read_byte(true);
  return finished(read_byte(false));
}

pplx::task<memory_body::int_type> memory_body::_ungetc() {
  if (seekoff(-1, std::ios_base::cur, std::ios_base::in) == static_cast<pos_type>(traits::eof())) {
    return finished(traits::eof());
  }
  return getc();
}

pplx::task<void> memory_body::_close_read() {
  m_stream_can_read = false;
  if (closed_ == pplx::task<void>()) return pplx::task_from_result();
  return closed_;
}

memory_body::int_type memory_body::read_byte(bool advance) {
  if (position_ >= size_) return traits::eof();
  const int_type byte = bytes_[position_];
  if (advance) ++position_;
  return byte;
}

std::size_t memory_body::read(std::uint8_t* pointer, std::size_t count, bool advance) {
  if (!can_read()) return 0;
  const std::size_t taken = std::min(count, in_avail());
  if (taken > 0) std::memcpy(pointer, bytes_ + position_, taken);
  if (advance) position_ += taken;
  return taken;
}

namespace {

// Content-Length and Content-Type, set as the library would on headers that have neither.
void set_length_and_type(web::http::http_headers& headers, std::size_t length,
                         std::string_view content_type) {
  namespace http = web::http;
  char digits[20];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, length);
  headers[http::header_names::content_length].assign(digits, end.ptr);
  if (headers.find(http::header_names::content_type) == headers.end()) {
    headers[http::header_names::content_type].assign(content_type.data(), content_type.size());
  }
}

// The cache of the thread that runs set_constant_body, if it made one; a plain pointer, as a
// thread_local with a destructor would keep the module loaded for as long as the thread lives.
thread_local constant_headers_cache* this_threads_cache = nullptr;

}  // namespace

void set_constant_body(web::http::http_response& reply, std::string_view constant,
                       std::string_view content_type) {
  web::http::http_headers& headers = reply.headers();
  if (headers.empty() && this_threads_cache != nullptr) {
    headers = this_threads_cache->headers_of(constant.size(), content_type);
  } else {
    set_length_and_type(headers, constant.size(), content_type);
  }
  const auto& impl = reply._get_impl();
  impl->set_instream(concurrency::streams::istream(
      concurrency::streams::streambuf<std::uint8_t>(std::make_shared<memory_body>(constant))));
  impl->_get_data_available().set(constant.size());
}

constant_headers_cache::constant_headers_cache()
    : previous_(std::exchange(this_threads_cache, this)) {}

constant_headers_cache::~constant_headers_cache() { this_threads_cache = previous_; }

const web::http::http_headers& constant_headers_cache::headers_of(std::size_t length,
                                                                  std::string_view content_type) {
  if (known_ && length == length_ && content_type == content_type_) return headers_;
  known_ = false;
  headers_.clear();
  set_length_and_type(headers_, length, content_type);
  length_ = length;
  content_type_.assign(content_type.data(), content_type.size());
  known_ = true;
  return headers_;
}

}  // namespace engine
