// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// What a request's target and Host header may hold (RFC 9112 section 3.2, RFC 9110 section 7.2),
// and the target made fit for cpprestsdk's URI type. Pure functions; thread-safe.
#pragma once

// Boost 1.74's string_view, which verb.hpp brings in, writes to streams it does not declare.
#include <ostream>

#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>

namespace engine {

// Whether `target` has a form that `method` may use: origin-form ("/path?query") for any method;
// absolute-form ("http://host/path") without user information; "*" for OPTIONS only;
// authority-form ("host:port") for CONNECT only.
bool acceptable_target(boost::beast::http::verb method, std::string_view target);

// Whether `value` is a Host header a URI could hold: empty, or a host (a registered name, IPv4
// address or bracketed IPv6 literal) with an optional ":port".
bool valid_host(std::string_view value);

// `target` with the bytes that cpprestsdk's URI type refuses in a path, query or fragment (bytes
// above 0x7F, and " < > \ ^ ` { | } [ ]) percent-encoded, as browsers send many of them raw; the
// scheme and authority of an absolute-form target are left as they are. Bytes it takes, and
// escapes already there, are unchanged.
std::string uri_safe_target(std::string_view target);

}  // namespace engine
