/*
 * Works out after a failed start what stood in its way, by repeating from outside the checks that
 * the start depends on. Port text goes from port_text to port_number, and keeping the two apart
 * lets a missing text be told from a malformed one. explain_start_failure stops at the first cause
 * it finds: library version, port text, a trial bind of the module's port, then one of the metrics
 * address. retrying_cannot_mend stops before the binds, because a port in use may become free.
 */
#include "start_failure.h"

#include "engine/cpprest/library_version.h"
#include "engine/net/socket_address.h"
#include "engine/settings.h"

#include <boost/locale/encoding_utf.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace host {
namespace {

constexpr wchar_t endpoint_name[] = L"EndPoint1";

// The port text after the first "EndPoint1", "30000" when there is none, nothing when
// "EndPoint1" is the last argument.
std::optional<std::wstring> port_text(const std::vector<std::wstring>& arguments) {
  // The argument after the name is taken unseen: "EndPoint1" twice in a row yields the text
  // "EndPoint1", which port_number then rejects.
  const auto name = std::find(arguments.begin(), arguments.end(), endpoint_name);
  if (name == arguments.end()) return L"30000";
  if (std::next(name) == arguments.end()) return std::nullopt;
  return *std::next(name);
}

std::optional<unsigned> port_number(const std::wstring& text) {
  // Five characters hold every port and keep the sum at 99999 or less, so it cannot overflow.
  // Leading zeros count: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (const wchar_t digit : text) {
    if (digit < L'0' || digit > L'9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(digit - L'0');
  }
  if (number < 1 || number > 65535) return std::nullopt;
  return number;
}

// The errno of binding `port` on every interface as the engine does (IPv6 and IPv4 on one
// socket, or IPv4 alone where there is no IPv6), or 0 when it binds.
int bind_error(unsigned port) {
  // SO_REUSEADDR lets the bind pass over old connections in TIME_WAIT, yet still fail on a
  // listening socket. Clearing IPV6_V6ONLY makes the one IPv6 socket claim the IPv4 port too.
  const int on = 1;
  const int off = 0;
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = 0;
  if (probe >= 0) {
    ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_any;
    // errno is saved here because the close below may overwrite it.
    error = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  } else {
    probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    error = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  }
  ::close(probe);
  return error;
}

// Why the engine could not listen for its metrics (HELLO_METRICS_LISTEN), when it could not:
// the address and the errno of binding it now.
std::optional<std::string> metrics_bind_problem() {
  engine::net::endpoint address;
  try {
    const std::string text = engine::settings_from_environment().metrics_listen;
    // An empty setting means that no metrics address was asked for, so there is nothing to probe.
    if (text.empty()) return std::nullopt;
    address = engine::net::parse_socket_address(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // reported before the module was loaded
  }
  const std::string where = engine::net::to_string(address);
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return "cannot serve the metrics on " + where + ": " + std::strerror(errno);
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Unlike in bind_error, IPv6 is probed alone: a "[::]" address binds even while an IPv4 socket
  // holds the same port.
  if (family == AF_INET6) ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const int error =
      ::bind(probe, address.data(), static_cast<socklen_t>(address.size())) == 0 ? 0 : errno;
  ::close(probe);
  if (error == 0) return std::nullopt;
  return "cannot serve the metrics on " + where + " (HELLO_METRICS_LISTEN, --metrics): " +
         std::strerror(error);
}

}  // namespace

std::optional<unsigned> module_port(const std::vector<std::wstring>& arguments) {
  const std::optional<std::wstring> text = port_text(arguments);
  // Missing and malformed text both end as nothing here; describe_module_port tells them apart.
  return text ? port_number(*text) : std::nullopt;
}

std::string describe_module_port(const std::vector<std::wstring>& arguments) {
  const std::optional<std::wstring> text = port_text(arguments);
  if (!text) return "none: no port follows EndPoint1";
  const std::optional<unsigned> port = port_number(*text);
  if (!port) return "none: \"" + boost::locale::conv::utf_to_utf<char>(*text) + "\" after EndPoint1";
  // The text alone cannot show its origin, since an explicit "EndPoint1 30000" gives the same port
  // as the default.
  const bool named = std::find(arguments.begin(), arguments.end(), endpoint_name) != arguments.end();
  return std::to_string(*port) + (named ? ", from EndPoint1" : ", the default without EndPoint1");
}

std::string explain_start_failure(const std::vector<std::wstring>& arguments) {
  try {
    // Signals a mismatch by throwing; the exception's message becomes the whole answer, and no
    // port is tried.
    engine::check_loaded_library_version();
  } catch (const std::runtime_error& mismatch) {
    return mismatch.what();
  }
  const std::optional<std::wstring> text = port_text(arguments);
  if (!text) return "no port follows EndPoint1, the last argument";
  const std::optional<unsigned> port = port_number(*text);
  if (!port) {
    return "the port after EndPoint1, \"" + boost::locale::conv::utf_to_utf<char>(*text) +
           "\", is not a whole number from 1 to 65535";
  }
  const std::string where = "port " + std::to_string(*port) + " on every interface";
  // The result holds for this moment only: a port taken during the start may be free again by now,
  // and the search then moves on to the metrics.
  if (const int error = bind_error(*port)) {
    return "cannot listen on " + where + ": " + std::strerror(error);
  }
  if (const std::optional<std::string> problem = metrics_bind_problem()) return *problem;
  // Another module may read its arguments otherwise, or fail for a reason of its own: what the
  // host checked is only a guess, and says so.
  return "the host found no cause: the port it guessed from the arguments as the hello module "
         "reads them (" + describe_module_port(arguments) + ") is free on every interface; a "
         "module that fails for a reason of its own should log it";
}

bool retrying_cannot_mend(const std::vector<std::wstring>& arguments) {
  try {
    engine::check_loaded_library_version();
  } catch (const std::runtime_error&) {
    return true;
  }
  const std::optional<std::wstring> text = port_text(arguments);
  // The order matters: `text` is dereferenced only once it is known to hold a value.
  return !text || !port_number(*text);
}

}  // namespace host
