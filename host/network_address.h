#pragma once
// A line reached over the network: "rtu+tcp://HOST:PORT" (RTU frames, CRC and all, to a
// serial device server) or "tcp://HOST:PORT" (Modbus TCP). HOST is a name, an IPv4 address
// or an IPv6 address in brackets ("[::1]").
#include <string>

#include "smd_api.h"

enum class LineKind { serial, rtu_over_tcp, modbus_tcp };

struct SMD_API NetworkAddress {
  LineKind kind = LineKind::serial;
  std::string host;
  int port = 0;
  // "host:port" as given, for messages.
  std::string text() const;
};

// The kind of the line named by `device`; for a network line also its host and port. False
// with `error` for a network line whose host or port is malformed or whose port is outside
// 1 to 65535; a serial device is taken as it is.
SMD_API bool parse_line_address(const std::string& device, NetworkAddress* out, std::string* error);

// Whether `host` resolves to an address to connect to; false with the resolver's words.
SMD_API bool resolve_host(const NetworkAddress& address, std::string* error);
