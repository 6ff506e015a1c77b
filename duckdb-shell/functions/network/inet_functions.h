#pragma once
// Scalar functions of our `duckdb` program for IP address texts, standing in for what DuckDB's
// inet extension computes on CAST(text AS INET) where that extension cannot be loaded:
// sorbel_inet_host, sorbel_inet_family, sorbel_inet_netmask, sorbel_inet_network,
// sorbel_inet_broadcast and sorbel_inet_masklen, each of one VARCHAR. The address functions
// give the INET value's text ("192.168.1.0/24"; no "/n" for a full mask). A text that is no
// IPv4 or IPv6 address, with an optional "/n", is an error, as the cast is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

struct InetValue {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  int mask = 32;
};

std::optional<InetValue> parse_inet(std::string_view text);
// The INET text of a value: the address, then "/n" unless the mask is full.
std::string inet_text(const InetValue& value);
// The value with the address replaced: the mask itself, the network (host bits cleared) or the
// broadcast address (host bits set).
InetValue inet_netmask(const InetValue& value);
InetValue inet_network(const InetValue& value);
InetValue inet_broadcast(const InetValue& value);

bool register_inet_functions(duckdb_connection connection);

}  // namespace sorbel
