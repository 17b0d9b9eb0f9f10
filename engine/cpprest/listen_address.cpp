// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// A listener's URI as the address to listen on, read by the socket address parser.
#include "engine/cpprest/listen_address.h"

#include "engine/net/socket_address.h"

namespace engine {

boost::asio::ip::tcp::endpoint listen_endpoint(const web::uri& address) {
  return net::listen_endpoint(address.host(), address.port());
}

}  // namespace engine
