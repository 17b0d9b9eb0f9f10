// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The TLS context of an https:// port: made by the engine with secure defaults, then handed to
// the listener's SSL context callback, which loads the certificate and may change any default.
//
// The defaults: TLS 1.2 and 1.3 only; Mozilla's "intermediate" cipher suites and groups (X25519,
// P-256, P-384), the client's preference among them (as TLS 1.3 has it); no compression, no
// renegotiation; ALPN "http/1.1" (a client that offers only other protocols gets a
// no_application_protocol alert); resumption by a session cache of the port's own and by
// session tickets, whose keys live in memory only and are replaced every hour (tickets of the
// key before are still taken, and renewed). A TLS 1.3 resumption always brings a new ticket:
// TLS 1.3 clients use each ticket once.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>

namespace engine {

// Throws std::runtime_error, with OpenSSL's reason, when OpenSSL refuses a default.
std::shared_ptr<boost::asio::ssl::context> make_tls_context();

// The context for the port of `address` (for the messages): made, given to `configure`, and
// checked. Throws std::invalid_argument when there is no callback, when it throws (its message
// is kept) or when it loaded no certificate, or a key that does not match it.
std::shared_ptr<boost::asio::ssl::context> configured_tls_context(
    const std::function<void(boost::asio::ssl::context&)>& configure, const std::string& address);

}  // namespace engine
