/*
 * Splits a line address into kind, host and port, and tests whether a host name resolves.
 * parse_line_address resets its output to a serial line first and fills it only after host and
 * port have passed, so callers must tell a malformed network address from a serial device by the
 * return value. resolve_host is a separate step that keeps none of the addresses it finds.
 */
#include "network_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

struct Scheme {
  const char* prefix;
  LineKind kind;
};

constexpr Scheme kSchemes[] = {
    {"rtu+tcp://", LineKind::rtu_over_tcp},
    {"tcp://", LineKind::modbus_tcp},
};

}  // namespace

std::string NetworkAddress::text() const {
  // Parsing strips the brackets from an IPv6 host, so they are put back to keep the port distinct:
  // "::1" and 502 give "[::1]:502".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_line_address(const std::string& device, NetworkAddress* out, std::string* error) {
  *out = NetworkAddress{};
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (device.compare(0, std::char_traits<char>::length(s.prefix), s.prefix) == 0) scheme = &s;
  }
  if (scheme == nullptr) return true;
  const std::string rest = device.substr(std::char_traits<char>::length(scheme->prefix));
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // A colon must follow the bracket directly: both "[::1]" and "[::1]502" fail here.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      *error = device + ": expected [IPv6 address]:PORT";
      return false;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // Splitting at the last colon turns a bare "::1:502" into host "::1", which the colon test
    // below then refuses.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      *error = device + ": expected HOST:PORT";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      *error = device + ": an IPv6 address goes in brackets, [::1]:PORT";
      return false;
    }
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) {
    *error = device + ": no host name";
    return false;
  }
  // Digits only, no sign, no space: strtol alone would take " 8" or "+8".
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    *error = device + ": port \"" + port + "\" is not a number from 1 to 65535";
    return false;
  }
  // At most five digits get this far, so strtol cannot overflow, and 99999 is left to the range
  // check.
  const long number = std::strtol(port.c_str(), nullptr, 10);
  if (number < 1 || number > 65535) {
    *error = device + ": port " + port + " is outside 1 to 65535";
    return false;
  }
  out->kind = scheme->kind;
  out->host = host;
  out->port = static_cast<int>(number);
  return true;
}

bool resolve_host(const NetworkAddress& address, std::string* error) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 results alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r =
      getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (r != 0) {
    *error = "host \"" + address.host + "\" does not resolve: " + gai_strerror(r);
    return false;
  }
  return true;
}
